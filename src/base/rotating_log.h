// A log file that is appended to line by line and rotated by size: once the
// next text would take it past its limit, the file becomes `<name>.1`
// (replacing the one before) and a new file is started. Each text is written
// whole into one file, so rotation never splits or loses a line; a text
// larger than the limit gets a file of its own. A Windows service's status
// lines go here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace ferrowyn {

class RotatingLog {
 public:
  // Opens `path` for appending, creating it if missing (the platform decides
  // its permissions); nullptr when it cannot.
  using Opener = std::function<std::FILE*(const std::filesystem::path&)>;

  // Nothing is opened until the first write.
  RotatingLog(std::filesystem::path path, uint64_t limit, Opener open);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Appends `text` whole and flushes it; from any thread. A file that cannot
  // be rotated (the old one held open elsewhere) keeps growing instead.
  void write(std::string_view text);

  // The path of the rotated file: `<path>.1`.
  std::filesystem::path rotatedPath() const;

  // Whether the file could be opened when last tried.
  bool isOpen();

 private:
  void open();
  void rotate();

  const std::filesystem::path path_;
  const uint64_t limit_;
  const Opener open_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

// The opener for a plain file (the platform's default permissions).
std::FILE* openForAppending(const std::filesystem::path& path);

}  // namespace ferrowyn
