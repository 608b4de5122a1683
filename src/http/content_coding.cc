#include "http/content_coding.h"

#include <zlib.h>

#include "base/text_util.h"

namespace ferrowyn {

namespace {

// windowBits: 16 + 15 for gzip, 15 for zlib-wrapped deflate, -15 for raw.
// Stops (nothing, *tooLarge set) once the output would pass `limit`.
std::optional<std::string> inflateAll(std::string_view in, int windowBits, uint64_t limit, bool* tooLarge) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    if (produced > limit - out.size()) {
      inflateEnd(&zs);
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members back to back.
      if (windowBits > 16 && zs.avail_in > 0) {
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended inside the stream
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decodeContent(std::string_view encoding, std::string_view body, uint64_t limit,
                                         bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  if (equalsIgnoreCase(encoding, "gzip") || equalsIgnoreCase(encoding, "x-gzip"))
    return inflateAll(body, 16 + MAX_WBITS, limit, tooLarge);
  if (equalsIgnoreCase(encoding, "deflate")) {
    // Meant to be zlib-wrapped; some servers send it raw.
    bool big = false;
    if (auto out = inflateAll(body, MAX_WBITS, limit, &big)) return out;
    if (big) {
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
    return inflateAll(body, -MAX_WBITS, limit, tooLarge);
  }
  return std::nullopt;
}

}  // namespace ferrowyn
