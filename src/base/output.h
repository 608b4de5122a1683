// Status lines. Every line reaches its destination the moment it is printed:
// the default printer flushes after each write, also when standard output is
// a pipe or the background log file.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace ferrowyn {

// Receives whole lines (each ending in "\n"). Tests replace it to capture output.
using Printer = std::function<void(std::string_view)>;

// Writes to `stream` and flushes it.
void writeAndFlush(std::FILE* stream, std::string_view text);

// The printer of status lines: standard output, flushed per line.
Printer stdoutPrinter();

}  // namespace ferrowyn
