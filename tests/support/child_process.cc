#include "support/child_process.h"

#include "support/co_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace ferrowyn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd, how often a wait checks whether the child has ended.
constexpr std::chrono::milliseconds kExitCheck{10};

// A descriptor that becomes readable when process `pid` ends, or -1 where
// the kernel has none.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Completes once `fd` is readable: data or the end of a pipe, or the end of
// the process for a pidfd; never for -1. Each wait registers a fresh
// duplicate, so that a descriptor that was ready before the wait began
// counts as well (the reactor only reports changes of descriptors it
// already watches).
asio::awaitable<void> readable(int fd) {
  const auto ex = co_await asio::this_coro::executor;
  // Nothing to watch: the timer never expires by itself and ends only when the surrounding wait
  // cancels it. as_tuple hands that cancellation over as a value, so it does not throw.
  if (fd < 0) {
    asio::steady_timer never(ex, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error("cannot duplicate a descriptor of a child process");
  // Owns the duplicate and closes it when the wait ends or is cancelled; the caller's descriptor
  // stays open.
  asio::posix::stream_descriptor watched(ex, copy);
  co_await watched.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The name is what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to
// 0, which keeps the whole string.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : name_(program.substr(program.rfind('/') + 1)) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the started program. The copies made by dup2 as 1
  // and 2 do not carry the flag and so stay open there.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  // The strings must outlive posix_spawn, and pointers into them are taken only once the vector is
  // complete, since growing it could move them.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the pipes would never report their end after the
  // child is gone.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // drain() reads until nothing is left and would block on a quiet child otherwise. Only the read
  // ends change; the child's own writes still block.
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
  // posix_spawn returns its error instead of setting errno. As a constructor that throws gets no
  // destructor call, the read ends are closed by hand.
  if (rc != 0) {
    close(outFd_);
    close(errFd_);
    throw std::runtime_error("posix_spawn failed for " + program);
  }
  exitFd_ = openPidfd(pid_);
}

ChildProcess::~ChildProcess() {
  // A child still running is killed and then waited for, so that it does not remain as a zombie.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {outFd_, errFd_, exitFd_})
    if (fd >= 0) close(fd);
}

void ChildProcess::signal(int signo) {
  // Once the child has been reaped, the system may give its pid to another process, so no signal
  // is sent any more.
  if (!status_) kill(pid_, signo);
}

void ChildProcess::drain() {
  char buf[4096];
  for (auto [fd, dst, ended] : {std::tuple{outFd_, &out_, &outEnded_}, std::tuple{errFd_, &err_, &errEnded_}}) {
    while (!*ended) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        dst->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Nothing more for now, or nothing more ever (the end of the pipe).
        if (n == 0 || errno != EAGAIN) *ended = true;
        break;
      }
    }
  }
}

bool ChildProcess::reap() {
  if (status_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // One number for both outcomes: exit code 3 gives 3, death by SIGKILL gives -9.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

void ChildProcess::awaitActivity(Clock::time_point deadline) {
  pollfd fds[3];
  nfds_t n = 0;
  // A pipe that has ended is left out, because poll would report its hang-up at once every time
  // and the wait would spin.
  if (!outEnded_) fds[n++] = {outFd_, POLLIN, 0};
  if (!errEnded_) fds[n++] = {errFd_, POLLIN, 0};
  if (exitFd_ >= 0) fds[n++] = {exitFd_, POLLIN, 0};
  Clock::duration left = deadline - Clock::now();
  if (exitFd_ < 0) left = std::min<Clock::duration>(left, kExitCheck);
  // Rounded up: 0.4 ms cut down to 0 would make the caller loop without sleeping until the
  // deadline. A negative value must not reach poll, which would take it as no limit.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  poll(fds, n, ms > 0 ? static_cast<int>(ms) : 0);
}

asio::awaitable<void> ChildProcess::awaitActivityAsync(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           exitFd_ >= 0 ? deadline : std::min(deadline, Clock::now() + kExitCheck));
  // The first of the four to finish cancels the others. A pipe that has ended is passed as -1,
  // which never completes, for otherwise it would wake the wait at once each time.
  co_await (readable(outEnded_ ? -1 : outFd_) || readable(errEnded_ ? -1 : errFd_) || readable(exitFd_) ||
            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const bool ended = reap();
    drain();  // after reaping: then it holds everything the child wrote
    // On a timeout `status_` is still empty, so the caller gets nullopt. Even with `within` at 0
    // the child is checked once.
    if (ended || Clock::now() >= deadline) return status_;
    awaitActivity(deadline);
  }
}

std::optional<std::string> ChildProcess::takeLine(std::string_view head) {
  // Only complete lines count; a tail without a newline waits for more output. Without a match the
  // cursor stays, so the lines remain for another `head`. A match drops the lines before it: after
  // "a\nb\n" and a search for "b", "a" is no longer found.
  for (size_t pos = lineCursor_, eol; (eol = out_.find('\n', pos)) != std::string::npos; pos = eol + 1) {
    const std::string_view line(out_.data() + pos, eol - pos);
    if (line.starts_with(head)) {
      lineCursor_ = eol + 1;
      return std::string(line);
    }
  }
  return std::nullopt;
}

std::string ChildProcess::missingLine(std::string_view head, std::chrono::milliseconds within) {
  const std::string line = "a line beginning with \"" + std::string(head) + "\"";
  const std::string what =
      status_ ? name_ + " ended (status " + std::to_string(*status_) + ") before printing " + line
              : name_ + " printed no " + line + " within " + std::to_string(within.count()) + " ms";
  return what + "\n" + transcript();
}

std::string ChildProcess::waitForLine(std::string_view head, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const bool ended = reap();
    drain();
    // Looked for before `ended` is tested, so that a line printed just before the exit is still
    // returned.
    if (auto line = takeLine(head)) return *line;
    if (ended || Clock::now() >= deadline) throw std::runtime_error(missingLine(head, within));
    awaitActivity(deadline);
  }
}

// `head` is taken by value, since a view could dangle while the coroutine is suspended.
asio::awaitable<std::string> ChildProcess::awaitLine(std::string head, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const bool ended = reap();
    drain();
    if (auto line = takeLine(head)) co_return *line;
    if (ended || Clock::now() >= deadline) throw std::runtime_error(missingLine(head, within));
    co_await awaitActivityAsync(deadline);
  }
}

// The reference is to the live buffer, which later calls go on filling.
const std::string& ChildProcess::out() {
  drain();
  return out_;
}

const std::string& ChildProcess::err() {
  drain();
  return err_;
}

std::string ChildProcess::transcript() {
  drain();
  std::string text;
  for (auto [stream, captured] : {std::pair{"stdout", &out_}, std::pair{"stderr", &err_}}) {
    text += "--- " + name_ + " " + stream + ":\n" + *captured;
    // Adds the missing newline so that the next heading starts on a line of its own.
    if (!captured->empty() && captured->back() != '\n') text += '\n';
  }
  return text;
}

asio::awaitable<void> drainChildren(Children children) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    for (auto* child : children) {
      if (!*child) continue;
      (*child)->out();
      (*child)->err();
    }
    tick.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void runDraining(asio::io_context& io, Children children, std::function<asio::awaitable<void>()> body,
                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr failure;
  const auto guarded = [&]() -> asio::awaitable<void> {
    try {
      co_await body();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  runCo(
      io, [&]() -> asio::awaitable<void> { co_await (guarded() || drainChildren(children)); }, limit);
  if (failure) std::rethrow_exception(failure);
}

std::string randomKey() {
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 24; ++i) key += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
  return key;
}

}  // namespace ferrowyn::testing
