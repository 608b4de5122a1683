#include "cmd/key_source.h"

#include "base/text_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ferrowyn {
namespace {

// A key is short; a file far larger than one is not a key file.
constexpr size_t kMaxKeyFile = 64 * 1024;

#ifdef _WIN32
using PathString = std::wstring;
std::optional<PathString> variable(const char* name) {
  const std::wstring wide(name, name + std::strlen(name));
  const wchar_t* v = _wgetenv(wide.c_str());
  if (!v || !*v) return std::nullopt;
  return std::wstring(v);
}
FILE* openForReading(const PathString& path) { return _wfopen(path.c_str(), L"rb"); }
#else
using PathString = std::string;
std::optional<PathString> variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
FILE* openForReading(const PathString& path) { return std::fopen(path.c_str(), "rbe"); }
#endif

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The whole file, or the reason it could not be read.
bool readSmallFile(const PathString& path, std::string& out, std::string& why) {
  std::unique_ptr<FILE, FileCloser> f(openForReading(path));
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  std::string text(kMaxKeyFile + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), f.get());
  if (std::ferror(f.get())) {
    why = std::strerror(errno);
    return false;
  }
  if (n > kMaxKeyFile) {
    why = "文件过大";
    return false;
  }
  text.resize(n);
  out = std::move(text);
  return true;
}

}  // namespace

std::string keyOfFileText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trimSpace(text);
  return std::string(trimSpace(text.substr(0, text.find_first_of("\r\n"))));
}

KeySource keyFromFiles() {
  KeySource source;
  std::string text, why;
  if (const auto file = variable(kKeyFileVariable)) {
    if (!readSmallFile(*file, text, why)) {
      source.error = std::string("无法读取 ") + kKeyFileVariable + " 指定的认证令牌文件: " + why;
      return source;
    }
    source.key = keyOfFileText(text);
    return source;
  }
  if (const auto dir = variable("CREDENTIALS_DIRECTORY")) {
#ifdef _WIN32
    const PathString path = *dir + L"\\" + std::wstring(kKeyCredential.begin(), kKeyCredential.end());
#else
    const PathString path = *dir + "/" + std::string(kKeyCredential);
#endif
    if (readSmallFile(path, text, why)) source.key = keyOfFileText(text);
  }
  return source;
}

}  // namespace ferrowyn
