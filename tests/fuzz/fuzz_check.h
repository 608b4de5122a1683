// What the fuzz targets share: a failed property ends the run as a crash, so
// that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ferrowyn::fuzz {

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `part` is `whole` with bytes taken out (rewriting only inserts).
// (memchr: the texts run to many kilobytes, and a loop of byte compares
// here would be traced by the coverage instrumentation.)
inline bool isSubsequence(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  if (whole.empty()) return false;
  const char* at = whole.data();
  const char* const end = whole.data() + whole.size();
  for (char c : part) {
    const void* found = std::memchr(at, c, static_cast<size_t>(end - at));
    if (!found) return false;
    at = static_cast<const char*>(found) + 1;
  }
  return true;
}

inline size_t countOf(std::string_view s, char c) {
  if (s.empty()) return 0;  // (memchr takes no null pointer)
  size_t n = 0;
  const char* at = s.data();
  const char* const end = s.data() + s.size();
  while (const void* found = std::memchr(at, c, static_cast<size_t>(end - at))) {
    ++n;
    at = static_cast<const char*>(found) + 1;
  }
  return n;
}

}  // namespace ferrowyn::fuzz

namespace ferrowyn::fuzz {

// The inputs of the rewriting targets: the first byte chooses the tunnel
// code, the rest is the text. The rules are compiled once per code, which
// costs far more than a run, so most runs take one of a few codes (by the
// byte's low three bits); when its low six bits are all set, the code is
// the input's next (second byte & 0x0f) bytes instead. With the high bit set
// the rewriters get "/" + code as it stands, otherwise
// prefixForTunnelCode(code), as the client passes it.
struct PrefixedText {
  std::string_view code;
  bool raw = false;
  std::string_view text;
};

inline PrefixedText splitPrefixedText(std::string_view in) {
  static constexpr std::string_view kCodes[] = {"k3v9x2qa", "", "a b", "%41", "x\"y'<>`\\", "\xc3\xa9t\xe9", "/", "a/b"};
  PrefixedText p;
  if (in.empty()) return p;
  const auto first = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  p.raw = (first & 0x80) != 0;
  if ((first & 0x3f) == 0x3f && !in.empty()) {
    const size_t length = static_cast<unsigned char>(in[0]) & 0x0f;
    in.remove_prefix(1);
    p.code = in.substr(0, length);
    in.remove_prefix(p.code.size());
  } else {
    p.code = kCodes[first & 0x07];
  }
  p.text = in;
  return p;
}

}  // namespace ferrowyn::fuzz
