// Status lines. Every line reaches its destination the moment it can: the
// default printer hands it to a thread of its own that writes and flushes
// each line in order, also when standard output is a pipe or the background
// log file. A console or pipe that stops reading (a selection in a Windows
// console, a pipe nobody reads) therefore never holds the io thread: at most
// kQueuedStatusLines lines wait, further ones are counted and dropped, and
// once output moves again one line says how many were lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ferrowyn {

// Receives whole lines (each ending in "\n"). Tests replace it to capture output.
using Printer = std::function<void(std::string_view)>;

// Writes to `stream` and flushes it, on the calling thread.
void writeAndFlush(std::FILE* stream, std::string_view text);

// From now on, what goes to standard output or error (status lines, errors)
// goes to `sink` instead, each text whole, from whichever thread writes it:
// a process without those streams (a Windows service) keeps its log this
// way. Called once, before anything is written.
void redirectOutput(std::function<void(std::string_view)> sink);

inline constexpr size_t kQueuedStatusLines = 256;

// The printer of status lines: standard output through its writer thread.
Printer stdoutPrinter();
// One line (or a few) to standard output through the same writer, in order
// with the printer's lines.
void printStatus(std::string_view text);
// Waits at most `within` until every queued status line has been written;
// false when output is stuck (its reader stopped reading).
bool drainStatusOutput(std::chrono::milliseconds within);

// The line that reports `n` lines dropped while output was stuck.
std::string droppedLinesLine(uint64_t n);

// A writer of lines to one stream from a thread of its own (the one behind
// stdoutPrinter; tests make their own). Thread-safe. Its destructor waits
// for the queue to empty only while output moves; a thread stuck on its
// stream is left behind, and the process may end without it.
class LineWriter {
 public:
  // `write` writes one text whole (blocking as long as it must).
  explicit LineWriter(std::function<void(std::string_view)> write, size_t capacity = kQueuedStatusLines);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void print(std::string_view text);
  bool drain(std::chrono::milliseconds within);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ferrowyn
