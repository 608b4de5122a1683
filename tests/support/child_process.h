// A program run as a child process, with its standard output and error
// captured through pipes. The destructor kills (by id) and reaps a child
// that is still running, so no test leaves a process behind.
//
// Waits sleep on the pipes and on a pidfd of the child (its end), so they
// return as soon as something happens. Where the kernel has no pidfd
// (before Linux 5.3) the end of a child that prints nothing more is noticed
// by checking every 10 ms.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn::testing {

namespace asio = boost::asio;

class ChildProcess {
 public:
  // Starts `program` with `args` (after the program name) and `env` entries
  // added to this process's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo);

  // Waits for the child to end, at most `within`; returns its exit status
  // (-signo when a signal ended it), or nothing while it still runs. Once it
  // has ended, every call returns the same.
  std::optional<int> wait(std::chrono::milliseconds within);

  // Waits until the child prints a line on standard output that begins
  // with `head`, looking only past the line that the previous wait for a
  // line returned (lines in between are passed over); returns it without
  // its line feed. Throws, with everything the child printed, when the
  // child ends or `within` passes first.
  std::string waitForLine(std::string_view head, std::chrono::milliseconds within);
  // The same inside a coroutine: the io_context goes on running meanwhile.
  asio::awaitable<std::string> awaitLine(std::string head, std::chrono::milliseconds within);

  // Everything written so far (complete after wait()).
  const std::string& out();
  const std::string& err();
  // Both, under the program's name, for failure messages.
  std::string transcript();

 private:
  // Reads what the pipes hold without blocking.
  void drain();
  // Reaps the child if it has ended; returns whether it has.
  bool reap();
  // The next complete line past the cursor that begins with `head`.
  std::optional<std::string> takeLine(std::string_view head);
  // A line that did not come, with or without the end of the child.
  std::string missingLine(std::string_view head, std::chrono::milliseconds within);
  // Sleeps until the child writes or ends, or `deadline` passes.
  void awaitActivity(std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> awaitActivityAsync(std::chrono::steady_clock::time_point deadline);

  std::string name_;
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int exitFd_ = -1;  // pidfd of the child, or -1
  bool outEnded_ = false, errEnded_ = false;
  std::string out_, err_;
  size_t lineCursor_ = 0;
  std::optional<int> status_;  // once reaped
};

// The children of a test, held by the test (each may be empty: not started,
// or gone).
using Children = std::vector<std::optional<ChildProcess>*>;

// Reads what `children` have written every 50 ms, so that no child ever
// blocks on a full pipe; runs until cancelled.
asio::awaitable<void> drainChildren(Children children);

// Runs `body` on `io` within `limit`, draining `children` meanwhile. What
// `body` throws ends the run at once and is rethrown (raced with `||`, the
// drain would be waited for instead).
void runDraining(asio::io_context& io, Children children, std::function<asio::awaitable<void>()> body,
                 std::chrono::milliseconds limit);

// A fresh key for a test's own dev server and client.
std::string randomKey();

}  // namespace ferrowyn::testing
