/*
 * Splits and builds stream frames; a separately built head has the same bytes as the start of a
 * whole frame.
 */
#include "protocol/stream_frame.h"

#include <cstring>

namespace ferrowyn {

std::optional<StreamFrame> parseStreamFrame(std::string_view message) {
  if (message.size() < 2) return std::nullopt;
  // Where char is signed, a length above 127 would otherwise turn negative and then into a huge
  // size_t.
  const size_t idLength = static_cast<unsigned char>(message[0]);
  if (message.size() < 1 + idLength) return std::nullopt;
  return StreamFrame{message.substr(1, idLength), message.substr(1 + idLength)};
}

std::string streamFrameHead(std::string_view streamID) {
  std::string head(1 + streamID.size(), '\0');
  // One byte holds the length: 256 would be stored as 0 and the id parsed as payload.
  head[0] = static_cast<char>(streamID.size());
  std::memcpy(head.data() + 1, streamID.data(), streamID.size());
  return head;
}

std::string encodeStreamFrame(std::string_view streamID, std::string_view payload) {
  std::string frame(1 + streamID.size() + payload.size(), '\0');
  frame[0] = static_cast<char>(streamID.size());
  std::memcpy(frame.data() + 1, streamID.data(), streamID.size());
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(frame.data() + 1 + streamID.size(), payload.data(), payload.size());
  return frame;
}

}  // namespace ferrowyn
