#include "base/rotating_log.h"

#include <system_error>
#include <utility>

namespace ferrowyn {

RotatingLog::RotatingLog(std::filesystem::path path, uint64_t limit, Opener open)
    : path_(std::move(path)), limit_(limit), open_(std::move(open)) {}

RotatingLog::~RotatingLog() {
  if (file_) std::fclose(file_);
}

std::filesystem::path RotatingLog::rotatedPath() const {
  std::filesystem::path rotated = path_;
  rotated += ".1";
  return rotated;
}

bool RotatingLog::isOpen() {
  std::lock_guard lock(mutex_);
  if (!file_) open();
  return file_ != nullptr;
}

void RotatingLog::open() {
  file_ = open_(path_);
  if (!file_) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
}

void RotatingLog::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  // Windows renames onto no existing file; a rotated file that cannot be
  // removed or a log that cannot be renamed leaves the log where it is.
  std::error_code ec;
  const auto rotated = rotatedPath();
  std::filesystem::remove(rotated, ec);
  if (!ec) std::filesystem::rename(path_, rotated, ec);
  open();
}

void RotatingLog::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!file_) open();
  if (file_ && size_ > 0 && size_ + text.size() > limit_) rotate();
  if (!file_) return;
  const size_t n = std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  size_ += n;
}

std::FILE* openForAppending(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "abe");
#endif
}

}  // namespace ferrowyn
