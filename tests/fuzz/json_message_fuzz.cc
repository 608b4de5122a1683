// Control messages as they arrive: decodeMessage (with its shortcut for long
// base64 texts) must give what the JSON parser alone gives, and what the
// client writes must read back as the same message.
#include <string>

#include "base/base64.h"
#include "fuzz_check.h"
#include "protocol/json_message.h"

namespace ferrowyn::fuzz {
namespace {

// The shortcut takes texts of 1024 bytes and more; in the input a byte 0x01
// (never valid in JSON) stands for 1023 base64 characters, so that small
// inputs reach it and its length boundary.
std::string expanded(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (c == '\x01')
      out.append(1023, 'Q');
    else
      out += c;
  }
  return out;
}

void check(std::string_view payload) {
  const auto decoded = decodeMessage(payload);
  require(decoded == decodeMessageByParser(payload), "decodeMessage differs from the parser alone");
  if (!decoded) return;
  const Message& m = *decoded;
  require(m.is_object(), "a decoded message is an object");
  for (const auto& [name, value] : m.items()) (void)toInt(&value);

  const std::string written = encodeJSON(m);
  require(written.ends_with("}\n"), "encodeJSON ends with the brace and a line feed");
  require(written.find_first_of("<>&") == std::string::npos, "encodeJSON escapes < > &");
  require(decodeMessage(written) == m, "encodeJSON does not read back as the same message");

  // The base64 member written past the serializer, under a name of the
  // message (or a usual one), lands where the serializer puts it.
  const std::string b64 = base64Encode(payload.substr(0, 300));
  const std::string name = m.empty() ? "body" : m.items().begin().key();
  for (const std::string& n : {name, std::string("chunk_b64")}) {
    Message whole = m;
    whole[n] = b64;
    require(encodeJSONWithBase64(m, n, b64) == encodeJSON(whole), "encodeJSONWithBase64 differs from encodeJSON");
  }
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn::fuzz;
  const std::string_view in = asText(data, size);
  check(in);
  if (in.find('\x01') != std::string_view::npos) check(expanded(in));
  return 0;
}
