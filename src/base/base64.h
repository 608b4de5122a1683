// Standard base64 (RFC 4648 alphabet, "=" fill), as the control messages
// carry bodies and data.
#pragma once

#include <string>
#include <string_view>

namespace ferrowyn {

std::string base64Encode(std::string_view data);

// Decodes `text` (the standard alphabet, groups of four, "=" fill only at the
// end; bits left over by the fill are ignored); CR and LF are skipped. On failure returns false with `error`
// set to "illegal base64 data at input byte N", and `out` holds the bytes of
// the groups decoded before the fault.
bool base64Decode(std::string_view text, std::string& out, std::string* error = nullptr);

}  // namespace ferrowyn
