#include "protocol/json_message.h"

#include <gtest/gtest.h>

#include "base/base64.h"

#include <limits>

namespace ferrowyn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(JsonMessage, DecodesOnlySingleObjectsWithDoubleNumbers) {
  const auto m = decodeMessage(R"({"type":"x","n":8080,"u":18446744073709551615,"f":1.5,"l":[1],"o":{"a":2}})");
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)["n"].is_number_float());
  EXPECT_TRUE((*m)["u"].is_number_float());
  EXPECT_TRUE((*m)["l"][0].is_number_float());
  EXPECT_TRUE((*m)["o"]["a"].is_number_float());
  EXPECT_EQ(textMember(*m, "type"), "x");
  EXPECT_EQ(decodeMessage(" {\"type\":\"x\"}\n")->size(), 1u);  // white space around is fine

  auto null = decodeMessage("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->is_object());
  EXPECT_TRUE(null->empty());

  for (const char* bad : {"", "[1]", "\"x\"", "5", "true", "{", "{}{}", "{} x", "{\"a\":}", "\xff"})
    EXPECT_FALSE(decodeMessage(bad)) << bad;
}

TEST(JsonMessage, ToIntByKind) {
  struct Case {
    const char* json;  // the value of member "v"; nullptr: absent
    int64_t expect;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, 0},
           {"null", 0},
           {"8080", 8080},
           {"8080.0", 8080},
           {"2.999", 2},
           {"3.9", 3},
           {"-3.9", -3},
           {"1e300", kMax},
           {"-1e300", kMin},
           {"9223372036854775807", kMax},  // a double: rounds to 2^63, clamps
           {"\"8080\"", 8080},
           {"\"+7\"", 7},
           {"\"-12\"", -12},
           {"\"\"", 0},
           {"\" 7\"", 0},
           {"\"7 \"", 0},
           {"\"80a\"", 0},
           {"\"8080.0\"", 0},
           {"\"+\"", 0},
           {"\"-\"", 0},
           {"\"0x10\"", 0},
           {"\"9223372036854775807\"", kMax},
           {"\"9223372036854775808\"", kMax},
           {"\"99999999999999999999999\"", kMax},
           {"\"-9223372036854775808\"", kMin},
           {"\"-9223372036854775809\"", kMin},
           {"true", 0},
           {"[1]", 0},
           {"{\"a\":1}", 0},
       }) {
    const std::string text = c.json ? std::string("{\"v\":") + c.json + "}" : std::string("{}");
    const auto m = decodeMessage(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(toInt(*m, "v"), c.expect) << text;
  }
  // Integers the client put into a table itself pass unchanged.
  EXPECT_EQ(toInt(Message{{"v", int64_t{-5}}}, "v"), -5);
  EXPECT_EQ(toInt(Message{{"v", uint64_t{42}}}, "v"), 42);
  const Message nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(toInt(&nan), 0);
}

TEST(JsonMessage, TextMembersReadEmptyWhenMissingOrNotText) {
  const auto m = decodeMessage(R"({"a":"x","b":5,"c":null,"d":["x"]})");
  EXPECT_EQ(textMember(*m, "a"), "x");
  for (const char* name : {"b", "c", "d", "missing"}) EXPECT_EQ(textMember(*m, name), "") << name;
}

TEST(JsonMessage, EncodesSortedCompactEscapedWithLineFeed) {
  const Message m = {{"type", "tcp_register"}, {"local_port", 22}, {"local_host", "a<b>&c"}, {"ok", true},
                     {"list", {1, "x"}},       {"nested", {{"z", 1}, {"a", nullptr}}}};
  EXPECT_EQ(encodeJSON(m),
            "{\"list\":[1,\"x\"],\"local_host\":\"a\\u003cb\\u003e\\u0026c\",\"local_port\":22,"
            "\"nested\":{\"a\":null,\"z\":1},\"ok\":true,\"type\":\"tcp_register\"}\n");
  // Byte order of names: upper case before lower case, bytes above 0x7f last.
  const Message order = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"_", 4}};
  EXPECT_EQ(encodeJSON(order), "{\"B\":2,\"_\":4,\"b\":1,\"\xc3\xa9\":3}\n");
  // Control characters are escaped; text that is not UTF-8 does not throw.
  EXPECT_EQ(encodeJSON(Message{{"t", "a\nb\x01"}}), "{\"t\":\"a\\nb\\u0001\"}\n");
  EXPECT_EQ(encodeJSON(Message{{"t", "a\xff"}}), "{\"t\":\"a\xef\xbf\xbd\"}\n");
}

// Long plain texts take a shortcut past the parser; what comes out must be
// what the parser alone makes of the same payload, valid or not.
TEST(JsonMessage, LongTextsDecodeAsTheParserWould) {
  const std::string b64(3000, 'Q');
  auto parsedAlone = [](const std::string& p) -> std::optional<Message> {
    auto asDouble = [](int, Message::parse_event_t e, Message& v) {
      if (e == Message::parse_event_t::value && v.is_number() && !v.is_number_float()) v = v.get<double>();
      return true;
    };
    Message m = Message::parse(p, asDouble, false);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;
    return m;
  };
  const std::vector<std::string> payloads = {
      R"({"chunk_b64":")" + b64 + R"(","id":"r1","offset":131072,"type":"response_chunk"})",
      " {\n \"data\" : \"" + b64 + "\" , \"n\": 5 , \"list\":[1,{\"data\":\"x\"}] }\n",
      R"({"a":")" + b64 + R"(","nested":{"a":")" + b64 + R"("},"b":")" + b64 + "\"}",
      R"({"data":")" + b64 + "\\u00e9" + R"("})",                     // an escape: parsed the ordinary way
      R"({"data":")" + b64 + "\xc3\xa9" + R"("})",                   // not plain ASCII
      R"({"data":")" + b64 + R"(","data":"short"})",                  // a repeated name keeps the last value
      R"({"data":"short","data":")" + b64 + R"("})",
      R"({"k\"ey":")" + b64 + R"("})",                                // an escaped name
      R"({"data":")" + b64 + "\x01" + R"("})",                        // a raw control character: invalid
      R"({"data":")" + b64 + R"(","n":})",                            // invalid elsewhere
      R"({"data":")" + b64 + R"("} trailing)",
      R"({"data":")" + b64,                                            // cut short
      R"({"data":")" + b64 + R"(",})",
      "[\"" + b64 + "\"]",
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.substr(0, 40) + " ... " + p.substr(p.size() - 20));
    EXPECT_EQ(decodeMessage(p), parsedAlone(p));
  }
  // Every character that takes the text off the shortcut, at every place
  // of the first and last 40 of a long text (the scan goes 16 at a time).
  for (const std::string special : {"\\u00e9", "\\\"", "\xc3\xa9", "\x01", "\x7f", "\x80", "\""}) {
    for (size_t at = 0; at < b64.size(); at = at == 40 ? b64.size() - 40 : at + 1) {
      const std::string p = R"({"data":")" + b64.substr(0, at) + special + b64.substr(at) + R"(","n":1})";
      SCOPED_TRACE(testing::PrintToString(special) + " at " + std::to_string(at));
      EXPECT_EQ(decodeMessage(p), parsedAlone(p));
    }
  }
}

// The base64 shortcut writes exactly what encodeJSON writes for the same
// member, wherever the member falls in the order.
TEST(JsonMessage, Base64MemberEncodesAsTheSerializerWould) {
  const Message base = {{"id", "a<b\"c"},
                        {"offset", 131072},
                        {"type", "response_chunk"},
                        {"headers", {{"X", "1"}, {"Set-Cookie", "a=1&b"}, {"Bad\xff", "\xfe"}}},
                        {"k\"e<y>", 1.5}};
  for (const char* name : {"a", "chunk_b64", "id", "zz", "\xc3\xa9", "B", "k<\""}) {
    for (const std::string& bytes : std::vector<std::string>{"", "ABC", std::string(150000, '\0') + "\xff\xfe"}) {
      const std::string b64 = base64Encode(bytes);
      SCOPED_TRACE(std::string(name) + " " + std::to_string(b64.size()));
      Message whole = base;
      whole[name] = b64;
      EXPECT_EQ(encodeJSONWithBase64(base, name, b64), encodeJSON(whole));
      EXPECT_EQ(encodeJSONWithBase64Of(base, name, bytes), encodeJSON(whole));
    }
  }
  EXPECT_EQ(encodeJSONWithBase64(Message::object(), "data", "QQ=="), "{\"data\":\"QQ==\"}\n");
}

}  // namespace
}  // namespace ferrowyn
