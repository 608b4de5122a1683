#include "base/output.h"

namespace ferrowyn {

void writeAndFlush(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Printer stdoutPrinter() {
  return [](std::string_view text) { writeAndFlush(stdout, text); };
}

}  // namespace ferrowyn
