#include "support/json_message.h"

#include "base/base64.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ferrowyn {

namespace {

// A top-level member whose value is a long text of plain ASCII (base64
// payloads): its name and where the value's characters lie in the payload.
struct LongText {
  std::string_view name;
  size_t begin, end;  // between the quotes
};

constexpr size_t kLongText = 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the closing quote of the text starting at `i` (its
// opening quote), or npos. `escaped`: the text holds a backslash; `plain`:
// every character is printable ASCII.
size_t skipText(std::string_view p, size_t i, bool& escaped, bool& plain) {
  escaped = false;
  plain = true;
  ++i;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen characters at a time up to the next one that needs a look: a
    // quote, a backslash, or one outside printable ASCII (a signed compare
    // with space catches the bytes from 0x80 on too).
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    while (i + 16 <= p.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data() + i));
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
      if (const int mask = _mm_movemask_epi8(special); mask != 0) {
        i += static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    if (i >= p.size()) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      escaped = true;
      i += 2;
      continue;
    }
    if (c < 0x20 || c >= 0x7f) plain = false;
    ++i;
  }
}

// Finds the long plain texts among the top-level members, or reports that
// the payload is not shaped for the shortcut (then the ordinary parse
// decides about it). Only the layout is read here; the parser checks the
// rest of the payload.
bool findLongTexts(std::string_view p, std::vector<LongText>& found) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < p.size() && isSpace(p[i])) ++i;
  };
  std::vector<std::string_view> names;
  skipSpace();
  if (i >= p.size() || p[i] != '{') return false;
  ++i;
  for (;;) {
    skipSpace();
    if (i < p.size() && p[i] == '}') break;
    if (i >= p.size() || p[i] != '"') return false;
    bool escaped, plain;
    const size_t nameEnd = skipText(p, i, escaped, plain);
    if (nameEnd == std::string_view::npos || escaped) return false;
    const std::string_view name = p.substr(i + 1, nameEnd - i - 2);
    names.push_back(name);
    i = nameEnd;
    skipSpace();
    if (i >= p.size() || p[i] != ':') return false;
    ++i;
    skipSpace();
    if (i >= p.size()) return false;
    if (p[i] == '"') {
      const size_t end = skipText(p, i, escaped, plain);
      if (end == std::string_view::npos) return false;
      if (!escaped && plain && end - i - 2 >= kLongText) found.push_back({name, i + 1, end - 1});
      i = end;
    } else {
      // Any other value: up to the next comma or brace at this level.
      int depth = 0;
      for (; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '"') {
          i = skipText(p, i, escaped, plain);
          if (i == std::string_view::npos) return false;
          --i;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth == 0) break;
          --depth;
        } else if (c == ',' && depth == 0) {
          break;
        }
      }
    }
    skipSpace();
    if (i < p.size() && p[i] == ',') {
      ++i;
      continue;
    }
    if (i < p.size() && p[i] == '}') break;
    return false;
  }
  // A repeated name keeps its last value; leave such payloads to the parser.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

Message parsePayload(std::string_view payload) {
  // Every number becomes a double, as the handlers expect, whether or not it
  // was written with a fraction.
  auto asDouble = [](int, Message::parse_event_t event, Message& parsed) {
    if (event == Message::parse_event_t::value && parsed.is_number() && !parsed.is_number_float())
      parsed = parsed.get<double>();
    return true;
  };
  return Message::parse(payload.begin(), payload.end(), asDouble, /*allow_exceptions=*/false);
}

std::optional<Message> messageOf(Message m) {
  if (m.is_discarded()) return std::nullopt;
  if (m.is_null()) return Message::object();
  if (!m.is_object()) return std::nullopt;
  return m;
}

}  // namespace

std::optional<Message> decodeMessage(std::string_view payload) {
  // Long base64 texts (request bodies, ws_data) would pass through the
  // parser character by character; they are cut out, the rest is parsed,
  // and they are put back as they stand. The result is the same.
  std::vector<LongText> texts;
  Message m;
  if (payload.size() >= kLongText && findLongTexts(payload, texts) && !texts.empty()) {
    std::string rest;
    rest.reserve(payload.size() / 8);
    size_t from = 0;
    for (const auto& t : texts) {
      rest.append(payload.substr(from, t.begin - from));
      from = t.end;
    }
    rest.append(payload.substr(from));
    m = parsePayload(rest);
    if (m.is_object())
      for (const auto& t : texts) m[std::string(t.name)] = std::string(payload.substr(t.begin, t.end - t.begin));
  } else {
    m = parsePayload(payload);
  }
  return messageOf(std::move(m));
}

std::optional<Message> decodeMessageByParser(std::string_view payload) { return messageOf(parsePayload(payload)); }

namespace {

bool needsEscape(char c) { return c == '<' || c == '>' || c == '&'; }

// Appends compact JSON from the serializer with "<", ">" and "&" escaped.
// Outside texts JSON syntax never holds them, so a plain substitution
// escapes exactly the ones inside texts and names.
void appendEscaped(std::string& out, std::string_view raw) {
  size_t from = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!needsEscape(raw[i])) continue;
    out.append(raw.substr(from, i - from));
    out += raw[i] == '<' ? "\\u003c" : raw[i] == '>' ? "\\u003e" : "\\u0026";
    from = i + 1;
  }
  out.append(raw.substr(from));
}

template <typename Json>
std::string compact(const Json& v) {
  return v.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// Compact text of `v`, then "<", ">", "&" escaped and the line feed added.
template <typename Json>
std::string encodeAnyJSON(const Json& v) {
  std::string raw = compact(v);
  if (std::none_of(raw.begin(), raw.end(), needsEscape)) {
    raw += '\n';
    return raw;
  }
  std::string out;
  out.reserve(raw.size() + 32);
  appendEscaped(out, raw);
  out += '\n';
  return out;
}

// A member name as JSON writes it: names of letters, digits and "_" as they
// stand, others through the serializer.
void appendName(std::string& out, const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (plain) {
    out += '"';
    out += name;
    out += '"';
  } else {
    appendEscaped(out, compact(Message(name)));
  }
}

// encodeJSON of the object `v` with the text member `name` written by
// `writeText` (plain base64 characters, between the quotes).
template <typename WriteText>
std::string encodeWithText(const Message& v, std::string_view name, size_t textSize, WriteText writeText) {
  std::string out;
  out.reserve(textSize + 256);
  out += '{';
  bool placed = false;
  auto placeText = [&] {
    if (out.size() > 1) out += ',';
    appendName(out, std::string(name));
    out += ":\"";
    writeText(out);
    out += '"';
    placed = true;
  };
  for (const auto& [key, value] : v.items()) {
    if (key == name) continue;
    if (!placed && std::string_view(key) > name) placeText();
    if (out.size() > 1) out += ',';
    appendName(out, key);
    out += ':';
    appendEscaped(out, compact(value));
  }
  if (!placed) placeText();
  out += "}\n";
  return out;
}

}  // namespace

std::string encodeJSON(const Message& v) { return encodeAnyJSON(v); }
std::string encodeJSON(const nlohmann::ordered_json& v) { return encodeAnyJSON(v); }

std::string encodeJSONWithBase64(const Message& v, std::string_view name, std::string_view base64) {
  return encodeWithText(v, name, base64.size(), [&](std::string& out) { out += base64; });
}

std::string encodeJSONWithBase64Of(const Message& v, std::string_view name, std::string_view bytes) {
  return encodeWithText(v, name, base64EncodedSize(bytes.size()), [&](std::string& out) { base64Append(out, bytes); });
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
    if (overflow) continue;
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return acc;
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

std::string_view textView(const Message& msg, std::string_view member) {
  const Message* v = findMember(msg, member);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

Message streamMessage(std::string_view type, std::string_view streamID) {
  return Message{{"type", type}, {"stream_id", streamID}};
}

}  // namespace ferrowyn
