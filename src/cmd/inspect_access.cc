#include "cmd/inspect_access.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ferrowyn {

namespace fs = std::filesystem;

bool stdoutIsTerminal() {
#ifdef _WIN32
  const intptr_t os = _get_osfhandle(_fileno(stdout));
  DWORD mode = 0;
  return os != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(os), &mode);
#else
  return isatty(STDOUT_FILENO) == 1;
#endif
}

namespace {

// The folder for the file, made when missing; nothing when there is none.
std::optional<fs::path> tokenFolder(std::string* error) {
  std::error_code ec;
#ifdef _WIN32
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base || !*base) {
    *error = "LOCALAPPDATA is not set";
    return std::nullopt;
  }
  // The profile's folder is the user's alone (and the system's and the
  // administrators'); ours inherits that.
  fs::path dir = fs::path(base) / "ferrowyn-client";
  fs::create_directories(dir, ec);
#else
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::is_directory(runtime, ec)) {
    dir = runtime;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = fs::path(home) / ".cache" / "ferrowyn-client";
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  } else {
    *error = "neither XDG_RUNTIME_DIR nor HOME is set";
    return std::nullopt;
  }
#endif
  if (ec) {
    *error = dir.string() + ": " + ec.message();
    return std::nullopt;
  }
  return dir;
}

}  // namespace

std::optional<std::string> writeInspectorTokenFile(const std::string& url, int port, std::string* error) {
  const auto dir = tokenFolder(error);
  if (!dir) return std::nullopt;
  const fs::path path = *dir / ("ferrowyn-inspect-" + std::to_string(port) + ".url");
  const std::string text = url + "\n";
#ifdef _WIN32
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) {
    *error = path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    *error = path.string() + ": write failed";
    return std::nullopt;
  }
#else
  // Made anew, never through a link an older file of that name might be,
  // and never readable by anyone else, not even for a moment.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || !ok) {
    *error = path.string() + ": write failed";
    ::unlink(path.c_str());
    return std::nullopt;
  }
#endif
  return path.string();
}

void removeInspectorTokenFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::u8path(path), ec);
}

}  // namespace ferrowyn
