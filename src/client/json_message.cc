/*
 * Decodes JSON payloads into objects, writes values back as one line ending in a newline, and
 * reads members leniently. Decoding turns numbers into doubles, so toInt has to bring them back to
 * 64-bit integers. The Base64 encoder assembles its output from encodeJSON pieces, stripping the
 * newline from each. Readers answer a missing or unsuitable member with a null pointer, zero or an
 * empty string.
 */
#include "client/json_message.h"

#include <cmath>
#include <limits>

namespace ferrowyn {

std::optional<Message> decodeMessage(std::string_view payload) {
  // Every number becomes a double, as the handlers expect, whether or not it
  // was written with a fraction.
  auto asDouble = [](int, Message::parse_event_t event, Message& parsed) {
    if (event == Message::parse_event_t::value && parsed.is_number() && !parsed.is_number_float())
      parsed = parsed.get<double>();
    return true;
  };
  Message m = Message::parse(payload.begin(), payload.end(), asDouble, /*allow_exceptions=*/false);
  // With exceptions off, malformed input comes back as a discarded value.
  if (m.is_discarded()) return std::nullopt;
  // A bare null counts as an empty object, while arrays, strings and numbers are rejected.
  if (m.is_null()) return Message::object();
  if (!m.is_object()) return std::nullopt;
  return m;
}

std::string encodeJSON(const Message& v) {
  // Invalid UTF-8 is replaced rather than making dump throw.
  const std::string raw = v.dump(-1, ' ', /*ensure_ascii=*/false, Message::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // Outside texts, JSON syntax never holds these characters, so a plain
  // substitution escapes exactly the ones inside texts and names.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

// Writes v with one more text member, dropping any member of v already called name. The Base64
// text is copied verbatim, so it must hold nothing that needs escaping.
std::string encodeJSONWithBase64(const Message& v, std::string_view name, std::string_view base64) {
  std::string out;
  out.reserve(base64.size() + 256);
  out += '{';
  bool placed = false;
  auto member = [&](std::string_view key, const std::string& encodedValue) {
    if (out.size() > 1) out += ',';
    std::string k = encodeJSON(Message(std::string(key)));
    k.pop_back();
    out += k;
    out += ':';
    out += encodedValue;
  };
  auto placeText = [&] {
    if (out.size() > 1) out += ',';
    std::string k = encodeJSON(Message(std::string(name)));
    k.pop_back();
    out += k;
    out += ":\"";
    out += base64;
    out += '"';
    placed = true;
  };
  for (const auto& [key, value] : v.items()) {
    if (key == name) continue;
    // Keeps names sorted, provided v iterates in that order: "d" among "a" and "f" goes just
    // before "f".
    if (!placed && std::string_view(key) > name) placeText();
    std::string encoded = encodeJSON(value);
    encoded.pop_back();
    member(key, encoded);
  }
  if (!placed) placeText();
  out += "}\n";
  return out;
}

namespace {

int64_t clampDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it clamps.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

int64_t parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate as a negative number so that the minimum is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // Scanning goes on after an overflow, so a later non-digit still yields 0.
    if (overflow) continue;
    // Tested before multiplying, as signed overflow is undefined. With acc at -922337203685477580,
    // digit 8 reaches the minimum exactly, while 9 makes the limit -922337203685477579 and
    // overflows.
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return acc;
  // The minimum has no positive counterpart, so an unsigned 9223372036854775808 clamps to the
  // maximum.
  return acc == kMin ? std::numeric_limits<int64_t>::max() : -acc;
}

}  // namespace

int64_t toInt(const Message* v) {
  if (v == nullptr) return 0;
  switch (v->type()) {
    case Message::value_t::number_float: return clampDouble(v->get<double>());
    case Message::value_t::number_integer: return v->get<int64_t>();
    case Message::value_t::number_unsigned: {
      const uint64_t u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
    }
    case Message::value_t::string: return parseDecimal(v->get_ref<const std::string&>());
    default: return 0;
  }
}

// The pointer refers into msg, so it is usable only while that member exists.
const Message* findMember(const Message& msg, std::string_view member) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(member);
  return it == msg.end() ? nullptr : &*it;
}

int64_t toInt(const Message& msg, std::string_view member) { return toInt(findMember(msg, member)); }

std::string textMember(const Message& msg, std::string_view member) {
  const Message* v = findMember(msg, member);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace ferrowyn
