#include "base/output.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace ferrowyn {

#ifdef _WIN32
namespace {

// A console shows UTF-16 whatever its code page; a file or a pipe gets the
// UTF-8 bytes themselves (standard output is in binary mode, so "\n" stays
// "\n"), as on Linux.
bool writeToConsole(std::FILE* stream, std::string_view text) {
  const intptr_t os = _get_osfhandle(_fileno(stream));
  if (os == -1) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(os);
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  std::fflush(stream);  // whatever the C runtime still holds goes first
  for (size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
        written == 0)
      return done > 0;  // a console that fails half-way keeps what it showed
    done += written;
  }
  return true;
}

}  // namespace
#endif

namespace {

// Set once before any output and never changed, so it is read without a lock.
std::function<void(std::string_view)>* g_sink = nullptr;

}  // namespace

void redirectOutput(std::function<void(std::string_view)> sink) {
  g_sink = new std::function<void(std::string_view)>(std::move(sink));  // lives as long as the process
}

void writeAndFlush(std::FILE* stream, std::string_view text) {
  if (g_sink && (stream == stdout || stream == stderr)) {
    (*g_sink)(text);
    return;
  }
#ifdef _WIN32
  if (writeToConsole(stream, text)) return;
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string droppedLinesLine(uint64_t n) {
  return "  [输出] 输出阻塞，已丢弃 " + std::to_string(n) + " 行状态信息\n";
}

struct LineWriter::State {
  explicit State(std::function<void(std::string_view)> w, size_t c) : write(std::move(w)), capacity(c) {}

  const std::function<void(std::string_view)> write;
  const size_t capacity;
  std::mutex m;
  std::condition_variable wake, idle;
  std::deque<std::string> lines;
  uint64_t dropped = 0;  // lines lost since the queue was last full
  bool writing = false;  // a line is being written (the writer owns it)
  bool stop = false;

  // The writer thread: lines in order until told to stop with none left.
  void run() {
    std::unique_lock lock(m);
    for (;;) {
      wake.wait(lock, [&] { return stop || !lines.empty(); });
      if (lines.empty()) return;
      std::string line = std::move(lines.front());
      lines.pop_front();
      writing = true;
      lock.unlock();
      write(line);
      lock.lock();
      writing = false;
      if (lines.empty()) idle.notify_all();
    }
  }
};

LineWriter::LineWriter(std::function<void(std::string_view)> write, size_t capacity)
    : state_(std::make_shared<State>(std::move(write), capacity)) {
  // The thread shares the state, so that one left stuck on its stream never
  // touches freed memory.
  std::thread([s = state_] { s->run(); }).detach();
}

LineWriter::~LineWriter() {
  drain(std::chrono::milliseconds(1000));
  std::lock_guard lock(state_->m);
  state_->stop = true;
  state_->wake.notify_all();
}

void LineWriter::print(std::string_view text) {
  std::lock_guard lock(state_->m);
  State& s = *state_;
  if (s.lines.size() >= s.capacity) {
    ++s.dropped;
    return;
  }
  // Output moves again: the gap is reported where it is.
  if (s.dropped > 0) {
    s.lines.push_back(droppedLinesLine(s.dropped));
    s.dropped = 0;
  }
  s.lines.emplace_back(text);
  s.wake.notify_one();
}

bool LineWriter::drain(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->m);
  return state_->idle.wait_for(lock, within, [&] { return state_->lines.empty() && !state_->writing; });
}

namespace {

// Standard output written around stdio's buffer (POSIX), so that a writer
// left stuck on a full pipe holds nothing that the end of the process would
// try to flush.
void writeStdout(std::string_view text) {
  if (g_sink) {
    (*g_sink)(text);
    return;
  }
#ifdef _WIN32
  writeAndFlush(stdout, text);
#else
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: the line is lost, as with fwrite
    text.remove_prefix(static_cast<size_t>(n));
  }
#endif
}

LineWriter& stdoutWriter() {
  // Never destroyed: lines may still be printed while static objects go.
  static LineWriter* writer = new LineWriter(writeStdout);
  return *writer;
}

}  // namespace

Printer stdoutPrinter() {
  return [](std::string_view text) { stdoutWriter().print(text); };
}

void printStatus(std::string_view text) { stdoutWriter().print(text); }

bool drainStatusOutput(std::chrono::milliseconds within) { return stdoutWriter().drain(within); }

}  // namespace ferrowyn
