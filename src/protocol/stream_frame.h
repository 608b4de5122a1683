// Stream frames: the binary messages of the control channel, in both
// directions. One byte L, the L bytes of the stream id, then the payload (TCP
// bytes of that stream, in order) up to the end of the message. There is no
// payload length, sequence number or checksum.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowyn {

// A stream id longer than this cannot be carried: its length must fit the
// frame's length byte.
inline constexpr size_t kMaxStreamID = 255;

struct StreamFrame {
  std::string_view streamID;
  std::string_view payload;  // may be empty
};

// The parts of a frame (views into `message`), or nothing when it is shorter
// than 2 bytes or its length byte promises more id bytes than follow.
std::optional<StreamFrame> parseStreamFrame(std::string_view message);

// The length byte and the id: what goes in front of every payload of a
// stream. `streamID` must be at most kMaxStreamID bytes.
std::string streamFrameHead(std::string_view streamID);

// A whole frame, allocated at exactly 1 + L + payload bytes.
std::string encodeStreamFrame(std::string_view streamID, std::string_view payload);

}  // namespace ferrowyn
