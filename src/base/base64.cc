// Hand-written because callers need the decodable beginning of a faulty text
// and the offset of the fault, which the libraries at hand do not give. The
// bulk of a text goes through table-driven loops (several hundred MB/s to
// GB/s on one core); the rare edges (the fill, CR and LF, a fault) through a
// plain one that reports exactly where a text goes wrong.
#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// The value of a symbol shifted into place for its position in a group of
// four, or kBad for anything else (CR, LF and "=" included).
constexpr uint32_t kBad = 1u << 24;
constexpr std::array<uint32_t, 256> placedTable(int shift) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kDecode[c] < 0 ? kBad : static_cast<uint32_t>(kDecode[c]) << shift;
  return t;
}
constexpr auto kAt0 = placedTable(18), kAt1 = placedTable(12), kAt2 = placedTable(6), kAt3 = placedTable(0);

// Two symbols for each 12-bit value.
constexpr std::array<char, 8192> pairTable() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kAlphabet[v >> 6];
    t[2 * v + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr auto kPairs = pairTable();

inline uint8_t byteAt(const char* p) { return static_cast<uint8_t>(*p); }

// The four symbols of the 24-bit group `v`, as the bytes of an integer in
// memory order.
inline uint32_t quad(uint32_t v) {
  uint16_t high, low;
  std::memcpy(&high, &kPairs[2 * (v >> 12)], 2);
  std::memcpy(&low, &kPairs[2 * (v & 4095)], 2);
  return std::endian::native == std::endian::little ? uint32_t{high} | uint32_t{low} << 16
                                                    : uint32_t{high} << 16 | uint32_t{low};
}

}  // namespace

size_t base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

void base64EncodeTo(std::string_view data, char* out) {
  const char* in = data.data();
  size_t i = 0;
  // Six bytes at a time, from one 8-byte load (the last two bytes of it are
  // the next group's), into one 8-byte store.
  for (; i + 8 <= data.size(); i += 6, out += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    const uint64_t symbols = std::endian::native == std::endian::little
                                 ? uint64_t{quad(static_cast<uint32_t>(w >> 40))} |
                                       uint64_t{quad(static_cast<uint32_t>(w >> 16) & 0xFFFFFF)} << 32
                                 : uint64_t{quad(static_cast<uint32_t>(w >> 40))} << 32 |
                                       uint64_t{quad(static_cast<uint32_t>(w >> 16) & 0xFFFFFF)};
    std::memcpy(out, &symbols, 8);
  }
  for (; i + 3 <= data.size(); i += 3, out += 4) {
    const uint32_t v = uint32_t{byteAt(in + i)} << 16 | uint32_t{byteAt(in + i + 1)} << 8 | byteAt(in + i + 2);
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 4095)], 2);
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{byteAt(in + i)} << 16;
    if (rest == 2) v |= uint32_t{byteAt(in + i + 1)} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[v >> 12 & 63];
    out[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out[3] = '=';
  }
}

void base64Append(std::string& out, std::string_view data) {
  const size_t at = out.size();
  out.resize(at + base64EncodedSize(data.size()));
  base64EncodeTo(data, out.data() + at);
}

std::string base64Encode(std::string_view data) {
  std::string out;
  base64Append(out, data);
  return out;
}

namespace {

// Decodes `text` to `begin` and gives the number of bytes written there. Each
// group of four is read before its three bytes are written, and the bytes
// never run ahead of the symbols they come from, so `begin` may be the start
// of `text` itself, or any place before it.
size_t decodeTo(std::string_view text, char* const begin, bool& ok, std::string* error) {
  char* o = begin;
  auto done = [&](bool result) {
    ok = result;
    return static_cast<size_t>(o - begin);
  };
  auto fail = [&](size_t at) {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return done(false);
  };
  const char* const p = text.data();
  const size_t size = text.size();
  size_t pos = 0;
  auto next = [&]() -> int {  // the next input position that is not CR or LF, or -1 at the end
    while (pos < size && (p[pos] == '\r' || p[pos] == '\n')) ++pos;
    return pos < size ? static_cast<int>(pos) : -1;
  };
  for (;;) {
    // Whole groups of four plain symbols, as long as one more group follows
    // (the last one may hold the fill and is left to the loop below).
    while (pos + 8 <= size) {
      const uint32_t v = kAt0[byteAt(p + pos)] | kAt1[byteAt(p + pos + 1)] | kAt2[byteAt(p + pos + 2)] |
                         kAt3[byteAt(p + pos + 3)];
      if (v & kBad) break;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
      o += 3;
      pos += 4;
    }
    if (next() < 0) return done(true);
    uint32_t group = 0;
    int have = 0;
    size_t positions[4];
    while (have < 4) {
      const int at = next();
      if (at < 0) break;
      positions[have] = pos;
      const char c = p[pos];
      if (c == '=') break;
      const int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return fail(pos);
      group = group << 6 | static_cast<uint32_t>(v);
      ++have;
      ++pos;
    }
    if (have == 4) {
      o[0] = static_cast<char>(group >> 16);
      o[1] = static_cast<char>(group >> 8);
      o[2] = static_cast<char>(group);
      o += 3;
      continue;
    }
    // A short group: it must be 2 or 3 symbols followed by the fill, and the
    // text must end there.
    if (have < 2) return fail(next() < 0 ? positions[0] : pos);
    if (next() < 0) return fail(positions[0]);  // the fill is missing
    for (int f = 4 - have; f > 0; --f) {
      if (next() < 0) return fail(size);
      if (p[pos] != '=') return fail(pos);
      ++pos;
    }
    if (next() >= 0) return fail(pos);
    // Bits that the fill leaves over are ignored, as the server's encoder's
    // peers do.
    if (have == 2) {
      *o++ = static_cast<char>(group >> 4);
    } else {
      *o++ = static_cast<char>(group >> 10);
      *o++ = static_cast<char>(group >> 2);
    }
    return done(true);
  }
}

}  // namespace

bool base64Decode(std::string_view text, std::string& out, std::string* error) {
  // Every four symbols give at most three bytes; CR and LF give none.
  out.resize(text.size() / 4 * 3 + 3);
  bool ok = false;
  out.resize(decodeTo(text, out.data(), ok, error));
  return ok;
}

bool base64DecodeInPlace(std::string& buffer, size_t offset, size_t length, std::string* error) {
  bool ok = false;
  buffer.resize(decodeTo(std::string_view(buffer).substr(offset, length), buffer.data(), ok, error));
  return ok;
}

}  // namespace ferrowyn
