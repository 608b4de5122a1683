// Stream frames as they arrive (binary messages): parsing, and the encoder
// against it.
#include <string>

#include "fuzz_check.h"
#include "protocol/stream_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const std::string_view message = fuzz::asText(data, size);

  if (const auto frame = parseStreamFrame(message)) {
    require(frame->streamID.size() == static_cast<unsigned char>(message[0]), "the id has the length of its byte");
    require(encodeStreamFrame(frame->streamID, frame->payload) == message, "a parsed frame encodes as it came");
    require(streamFrameHead(frame->streamID) + std::string(frame->payload) == message, "head and payload make the frame");
  } else {
    require(size < 2 || static_cast<unsigned char>(message[0]) > size - 1, "a whole frame was refused");
  }

  // The other way: the input as an id (of the length its first byte says,
  // at most what follows) and a payload.
  if (size == 0) return 0;
  const std::string_view id = message.substr(1, static_cast<unsigned char>(message[0]));
  const std::string_view payload = message.substr(1 + id.size());
  const std::string encoded = encodeStreamFrame(id, payload);
  require(encoded.size() == 1 + id.size() + payload.size(), "the frame has 1 + L + payload bytes");
  const auto back = parseStreamFrame(encoded);
  if (id.empty() && payload.empty()) {
    require(!back, "a one-byte frame parses");  // shorter than 2 bytes
  } else {
    require(back && back->streamID == id && back->payload == payload, "an encoded frame does not parse back");
  }
  return 0;
}
