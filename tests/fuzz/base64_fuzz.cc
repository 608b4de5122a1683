// Base64 texts of request bodies and WebSocket data: any bytes go through
// encode and decode unchanged; a text that decodes is the encoding of what
// it decodes to (up to line breaks and the bits the fill leaves over); a
// faulty one keeps its decodable beginning.
#include <string>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {

int symbolValue(char c) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const std::string_view in = fuzz::asText(data, size);

  const std::string encoded = base64Encode(in);
  require(encoded.size() == (size + 2) / 3 * 4, "an encoding of the wrong length");
  std::string back;
  require(base64Decode(encoded, back) && back == in, "decode(encode(x)) != x");

  std::string decoded, error;
  const bool ok = base64Decode(in, decoded, &error);
  // In place, behind a few bytes of the buffer it is decoded into, the same.
  std::string buffer = "{\"body\":\"" + std::string(in) + "\"}", inPlaceError;
  require(base64DecodeInPlace(buffer, 9, size, &inPlaceError) == ok && buffer == decoded && inPlaceError == error,
          "decoding in place differs from decoding into a buffer of its own");
  std::string text;  // the input without line breaks
  for (char c : in)
    if (c != '\r' && c != '\n') text += c;
  const std::string again = base64Encode(decoded);
  if (!ok) {
    require(error.starts_with("illegal base64 data at input byte "), "a failure without its message");
    const std::string at = error.substr(std::string_view("illegal base64 data at input byte ").size());
    require(!at.empty() && std::stoull(at) <= size, "a fault beyond the end");
    require(decoded.size() % 3 == 0, "a faulty text decoded part of a group");
    require(text.starts_with(again), "the decodable beginning is not the text's beginning");
    return 0;
  }
  require(again.size() == text.size(), "a valid text does not encode back to its length");
  // The last symbol before the fill may carry bits that decoding ignores.
  const size_t last = text.find_last_not_of('=');
  const size_t fill = last == std::string::npos ? 0 : text.size() - last - 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (fill > 0 && i == text.size() - fill - 1) {
      const int mask = fill == 1 ? 0x3c : 0x30;
      require(symbolValue(again[i]) == (symbolValue(text[i]) & mask), "the last symbol differs in more than fill bits");
    } else {
      require(again[i] == text[i], "encode(decode(text)) != text");
    }
  }
  return 0;
}
