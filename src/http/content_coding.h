// Decoding of compressed HTTP bodies (Content-Encoding), with zlib.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrowyn {

// The body decoded from `encoding` ("gzip", "x-gzip" or "deflate", any case;
// several gzip members are joined). Nothing for another encoding or a body
// that does not decode completely.
std::optional<std::string> decodeContent(std::string_view encoding, std::string_view body);

}  // namespace ferrowyn
