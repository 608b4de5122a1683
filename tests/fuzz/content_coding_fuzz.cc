// Compressed bodies of the local service's answers (gzip, deflate), decoded
// before rewriting: any bytes as each encoding, and the input compressed
// each way must decode back to itself.
#include <zlib.h>

#include <string>

#include "fuzz_check.h"
#include "http/content_coding.h"

namespace {

// `in` compressed with windowBits as inflateAll reads them (16 + 15 gzip,
// 15 zlib, -15 raw deflate).
std::string compressed(std::string_view in, int windowBits) {
  z_stream zs{};
  ferrowyn::fuzz::require(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK,
                          "deflateInit2");
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  ferrowyn::fuzz::require(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const std::string_view in = fuzz::asText(data, size);
  for (const char* encoding : {"gzip", "x-gzip", "deflate", "br"}) (void)decodeContent(encoding, in);

  const std::string gz = compressed(in, 16 + MAX_WBITS);
  require(decodeContent("GZIP", gz) == std::optional<std::string>(in), "gzip does not decode back");
  require(decodeContent("gzip", gz + gz) == std::optional<std::string>(std::string(in) + std::string(in)),
          "two gzip members do not decode back joined");
  require(!decodeContent("gzip", std::string_view(gz).substr(0, gz.size() - 1)), "a cut gzip body decoded");
  require(decodeContent("deflate", compressed(in, MAX_WBITS)) == std::optional<std::string>(in), "zlib deflate");
  require(decodeContent("deflate", compressed(in, -MAX_WBITS)) == std::optional<std::string>(in), "raw deflate");
  return 0;
}
