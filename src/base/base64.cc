// Hand-written because callers need the decodable beginning of a faulty text
// and the offset of the fault, which the libraries at hand do not give.
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace ferrowyn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64Decode(std::string_view text, std::string& out, std::string* error) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  auto fail = [&](size_t at) {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return false;
  };
  size_t pos = 0;
  auto next = [&]() -> int {  // the next input position that is not CR or LF, or -1 at the end
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    return pos < text.size() ? static_cast<int>(pos) : -1;
  };
  while (next() >= 0) {
    uint32_t group = 0;
    int have = 0;
    size_t positions[4];
    while (have < 4) {
      const int at = next();
      if (at < 0) break;
      positions[have] = pos;
      const char c = text[pos];
      if (c == '=') break;
      const int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return fail(pos);
      group = group << 6 | static_cast<uint32_t>(v);
      ++have;
      ++pos;
    }
    if (have == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      continue;
    }
    // A short group: it must be 2 or 3 symbols followed by the fill, and the
    // text must end there.
    if (have < 2) return fail(next() < 0 ? positions[0] : pos);
    if (next() < 0) return fail(positions[0]);  // the fill is missing
    for (int f = 4 - have; f > 0; --f) {
      if (next() < 0) return fail(text.size());
      if (text[pos] != '=') return fail(pos);
      ++pos;
    }
    if (next() >= 0) return fail(pos);
    // Bits that the fill leaves over are ignored, as the server's encoder's
    // peers do.
    if (have == 2) {
      out += static_cast<char>(group >> 4);
    } else {
      out += static_cast<char>(group >> 10);
      out += static_cast<char>(group >> 2);
    }
    return true;
  }
  return true;
}

}  // namespace ferrowyn
