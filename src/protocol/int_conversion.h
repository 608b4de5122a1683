// The integer conversions of received members (inside the protocol library).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace ferrowyn::msg {

// Truncated toward zero, clamped to the 64-bit range; NaN gives 0.
inline int64_t intOfDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it clamps.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Decimal digits with an optional sign, clamped to the 64-bit range; any
// other text (empty, spaces, a fraction, letters) gives 0.
inline int64_t intOfDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulated as a negative number, so that the minimum is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (overflow) continue;
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return acc;
  return acc == kMin ? std::numeric_limits<int64_t>::max() : -acc;
}

}  // namespace ferrowyn::msg
