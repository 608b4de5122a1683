// Standard base64 (RFC 4648 alphabet, "=" fill), as the control messages
// carry bodies and data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrowyn {

std::string base64Encode(std::string_view data);
// The length of the encoding of `n` bytes.
size_t base64EncodedSize(size_t n);
// Writes the encoding of `data` at `out` (base64EncodedSize(data.size()) bytes).
void base64EncodeTo(std::string_view data, char* out);
// Appends the encoding of `data` to `out`.
void base64Append(std::string& out, std::string_view data);

// Decodes `text` (the standard alphabet, groups of four, "=" fill only at the
// end; bits left over by the fill are ignored); CR and LF are skipped. On failure returns false with `error`
// set to "illegal base64 data at input byte N", and `out` holds the bytes of
// the groups decoded before the fault.
bool base64Decode(std::string_view text, std::string& out, std::string* error = nullptr);
// The same for the text at `offset` of `buffer` (`length` bytes), decoded
// into the front of `buffer` itself, which is then cut to what decodes:
// a large text costs no second buffer.
bool base64DecodeInPlace(std::string& buffer, size_t offset, size_t length, std::string* error = nullptr);

}  // namespace ferrowyn
