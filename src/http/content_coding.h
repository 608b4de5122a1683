// Decoding of compressed HTTP bodies (Content-Encoding), with zlib.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowyn {

// The body decoded from `encoding` ("gzip", "x-gzip" or "deflate", any case;
// several gzip members are joined). Nothing for another encoding, a body
// that does not decode completely, or one whose decoded size would pass
// `limit` (then *tooLarge is set: a small body may decode to gigabytes).
std::optional<std::string> decodeContent(std::string_view encoding, std::string_view body,
                                         uint64_t limit = UINT64_MAX, bool* tooLarge = nullptr);

}  // namespace ferrowyn
