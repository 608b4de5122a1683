/*
 * Stateless helpers that check or reshape header names, request targets and host strings byte by
 * byte, with case mapping and the token test resting on the C character functions.
 */
#include "base/text_util.h"

#include <algorithm>
#include <cctype>

namespace ferrowyn {

namespace {
// Without the cast, a byte above 0x7f could reach tolower as a negative int, which is undefined
// behaviour.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
}  // namespace

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-space character exists here, so the second search cannot fail: " a b " gives first 1 and
  // last 3, hence length 3.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool isToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
         });
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool atWordStart = true;
  for (char& c : out) {
    c = atWordStart ? upper(c) : lower(c);
    atWordStart = c == '-';
  }
  return out;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> localTarget(std::string_view url, bool allowFragment, std::string* error) {
  if (!url.empty() && url[0] != '/' && url[0] != '?' && !(allowFragment && url[0] == '#')) {
    *error = "invalid URL \"" + std::string(url) + "\": the target must stay the local service";
    return std::nullopt;
  }
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    *error = "invalid URL: control character or space";
    return std::nullopt;
  }
  // Without a "#", find gives npos and substr keeps everything. "#top" leaves nothing and ends as
  // "/", while "?a=1#top" becomes "/?a=1".
  const std::string_view kept = url.substr(0, url.find('#'));
  if (!kept.empty() && kept[0] != '?') return std::string(kept);
  std::string target = "/";
  target += kept;
  return target;
}

std::string unbracketHost(std::string_view host) {
  // The size test leaves "[]" as it is instead of returning an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  // A bracketed literal holds colons too and would gain a second pair, so pass the host bare, as
  // unbracketHost returns it.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace ferrowyn
