// Control messages as JSON documents, for tests that play the server or
// the client with hand-made messages, and as the reference that the
// client's own parser is compared with (the control-message fuzz targets):
// the way the client read and wrote messages before they became types.
// One JSON object per WebSocket text message.
//
// Received messages are decoded into a table where every number is a double;
// handlers read members with textMember (absent or not a text: "") and toInt.
// Outgoing messages are tables written compactly with members in ascending
// byte order, "<", ">" and "&" escaped, and a trailing line feed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowyn {

using Message = nlohmann::json;

// The payload as a message table, or nothing when it is not a single JSON
// object (malformed, a list, a number, a text, trailing data). null counts as
// an object without members. Never throws.
std::optional<Message> decodeMessage(std::string_view payload);

// decodeMessage with the whole payload through the JSON parser, without the
// shortcut that decodeMessage takes for long plain texts: what decodeMessage
// must give for every payload (the fuzz target json_message compares them).
std::optional<Message> decodeMessageByParser(std::string_view payload);

// Compact JSON with members in ascending byte order, "<", ">", "&" written as
// \u003c, \u003e, \u0026, and a line feed after the closing brace. Bytes that
// are not valid UTF-8 are written as U+FFFD. Never throws.
std::string encodeJSON(const Message& v);
// The same with members in the order they were inserted, for the one place
// where a peer expects another order ("p2p_info"'s "urls" entries).
std::string encodeJSON(const nlohmann::ordered_json& v);

// encodeJSON of the object `v` with one more text member `name` holding
// `base64` (standard base64 characters only, which JSON writes as they are):
// the long text is copied once instead of passing through the serializer.
std::string encodeJSONWithBase64(const Message& v, std::string_view name, std::string_view base64);
// The same with the base64 of `bytes`, encoded straight into the message.
std::string encodeJSONWithBase64Of(const Message& v, std::string_view name, std::string_view bytes);

// An integer out of a message value (nullptr for an absent member):
// numbers truncated toward zero (clamped to the 64-bit range, NaN gives 0),
// decimal text with an optional sign (clamped to the 64-bit range; any other
// text gives 0), everything else 0.
int64_t toInt(const Message* v);
int64_t toInt(const Message& msg, std::string_view member);

// {"type": type, "stream_id": streamID}: "tcp_opened" and "tcp_close" of TCP
// streams and pass-throughs alike.
Message streamMessage(std::string_view type, std::string_view streamID);

// A text member, or "" when it is absent, null or not a text.
std::string textMember(const Message& msg, std::string_view member);
// The same without a copy, for long texts (bodies, chunks): valid while
// `msg` is unchanged.
std::string_view textView(const Message& msg, std::string_view member);

// The member, or nullptr when `msg` is not an object or lacks it.
const Message* findMember(const Message& msg, std::string_view member);

}  // namespace ferrowyn
