#include "base/output.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

#include <string>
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

void writeAndFlush(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
  if (writeToConsole(stream, text)) return;
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Printer stdoutPrinter() {
  return [](std::string_view text) { writeAndFlush(stdout, text); };
}

}  // namespace ferrowyn
