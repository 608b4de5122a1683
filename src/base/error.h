// A failure carried as its user-facing text, wrapped the way the status lines
// show it: "连接失败: " + the cause's text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ferrowyn {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // "prefix: cause" — the prefix reads as written, followed by the cause's text.
  static Error wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + cause.text());
  }

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

}  // namespace ferrowyn
