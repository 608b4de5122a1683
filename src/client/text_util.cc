/*
 * Folds case, trims and classifies text one byte at a time. Both case-folding functions and the
 * header canonicalizer share the lower helper, and canonicalization first requires isToken to
 * accept the name.
 */
#include "client/text_util.h"

#include <algorithm>
#include <cctype>

namespace ferrowyn {

namespace {
// The cast matters because tolower is undefined for negative char values other than EOF.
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
  // Blank or empty input leaves here, since substr would throw on npos.
  if (first == std::string_view::npos) return {};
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
    // For example, "x-REAL-ip" becomes "X-Real-Ip".
    c = atWordStart ? upper(c) : lower(c);
    atWordStart = c == '-';
  }
  return out;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; otherwise the literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace ferrowyn
