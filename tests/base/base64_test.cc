#include "base/base64.h"

#include <gtest/gtest.h>

#include "http/content_coding.h"

namespace ferrowyn {
namespace {

TEST(Base64, RoundTripsAndKnownValues) {
  for (const auto& [plain, encoded] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(base64Encode(plain), encoded);
    std::string out;
    EXPECT_TRUE(base64Decode(encoded, out));
    EXPECT_EQ(out, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(base64Decode(base64Encode(all), back));
  EXPECT_EQ(back, all);
}

TEST(Base64, FaultsKeepTheDecodableBeginning) {
  struct Case {
    const char* text;
    const char* decoded;  // what was decoded before the fault
    const char* error;    // "" when the text is valid
  };
  for (const Case& c : std::vector<Case>{
           {"Zm9v\r\nYmFy", "foobar", ""},          // line breaks are skipped
           {"Zm9vYmE=", "foob" "a", ""},
           {"Zm9vYQ", "foo", "illegal base64 data at input byte 4"},     // fill missing
           {"Zm9vYQ=", "foo", "illegal base64 data at input byte 7"},    // fill short
           {"Zm9vY=", "foo", "illegal base64 data at input byte 5"},
           {"Zm9v*mFy", "foo", "illegal base64 data at input byte 4"},   // a stray character
           {"Zm9vY", "foo", "illegal base64 data at input byte 4"},      // one symbol alone
           {"Zg==Zm9v", "", "illegal base64 data at input byte 4"},      // data after the fill
           {"Zm9v=", "foo", "illegal base64 data at input byte 4"},
           {"Zm9-", "", "illegal base64 data at input byte 3"},          // URL alphabet is not standard
       }) {
    std::string out, error;
    const bool ok = base64Decode(c.text, out, &error);
    EXPECT_EQ(ok, *c.error == '\0') << c.text;
    EXPECT_EQ(out, c.decoded) << c.text;
    if (!ok) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// Long texts go through the fast loops and leave them at the edges: every
// length round-trips, line breaks anywhere are skipped, and a stray
// character anywhere is reported at its offset with the groups before it
// decoded.
TEST(Base64, LongTextsFaultsAndLineBreaksAnywhere) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 131 + 7);
  for (size_t n = 0; n <= data.size(); ++n) {
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(data.substr(0, n)), back)) << n;
    ASSERT_EQ(back, data.substr(0, n)) << n;
  }
  const std::string text = base64Encode(data);  // 400 symbols, no fill
  for (size_t at = 0; at <= text.size(); ++at) {
    std::string broken = text, out, error;
    broken.insert(at, "\r\n");
    ASSERT_TRUE(base64Decode(broken, out)) << "a line break at " << at;
    ASSERT_EQ(out, data) << "a line break at " << at;
    if (at == text.size()) break;
    broken = text;
    broken[at] = '*';
    ASSERT_FALSE(base64Decode(broken, out, &error)) << at;
    EXPECT_EQ(error, "illegal base64 data at input byte " + std::to_string(at));
    EXPECT_EQ(out, data.substr(0, at / 4 * 3)) << at;
  }
}

// Decoding in place, from anywhere in a buffer to its front, gives what
// decoding into a buffer of its own gives: the bytes, the verdict and the
// offset of a fault, for texts that end in the fast loops or leave them.
TEST(Base64, DecodingInPlaceGivesWhatACopyGives) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 131 + 7);
  const std::string text = base64Encode(data);
  std::vector<std::string> texts = {"", "Zg==", "Zm9vYmE=", "Zm9v\r\nYmFy", "Zm9vYQ", "Zm9vY=", "Zg==Zm9v", "Zm9-", text,
                                    text.substr(0, 1001), text + "\r\n"};
  for (const size_t at : {size_t{0}, size_t{5}, size_t{2000}, text.size() - 3}) {
    std::string broken = text;
    broken[at] = '*';
    texts.push_back(broken);
    broken = text;
    broken.insert(at, "\n");
    texts.push_back(broken);
  }
  for (const std::string& t : texts) {
    for (const std::string& before : {std::string(), std::string("x"), std::string(37, '"')}) {
      std::string copy, copyError, inPlaceError;
      const bool copyOk = base64Decode(t, copy, &copyError);
      std::string buffer = before + t + "\"}";
      const bool inPlaceOk = base64DecodeInPlace(buffer, before.size(), t.size(), &inPlaceError);
      ASSERT_EQ(inPlaceOk, copyOk) << t.substr(0, 40) << " after " << before.size();
      ASSERT_EQ(inPlaceError, copyError) << t.substr(0, 40) << " after " << before.size();
      ASSERT_TRUE(buffer == copy) << t.substr(0, 40) << " after " << before.size();
    }
  }
}

TEST(ContentCoding, DecodesGzipAndDeflateOnly) {
  // "hello" gzip-compressed, twice back to back (two members).
  const std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  EXPECT_EQ(decodeContent("gzip", member), "hello");
  EXPECT_EQ(decodeContent("GZIP", member + member), "hellohello");
  EXPECT_EQ(decodeContent("x-gzip", member), "hello");
  EXPECT_FALSE(decodeContent("gzip", member.substr(0, 20)));  // cut short
  EXPECT_FALSE(decodeContent("gzip", "not gzip"));
  EXPECT_FALSE(decodeContent("br", member));
  const std::string zlibWrapped("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
  EXPECT_EQ(decodeContent("deflate", zlibWrapped), "hello");
  EXPECT_EQ(decodeContent("deflate", zlibWrapped.substr(2, 7)), "hello");  // raw deflate

  // The decoded size is bounded: exactly at the limit passes, one byte
  // beyond is refused as too large (not as invalid), in every encoding.
  bool tooLarge = true;
  EXPECT_EQ(decodeContent("gzip", member + member, 10, &tooLarge), "hellohello");
  EXPECT_FALSE(tooLarge);
  for (const auto& [encoding, body] : {std::pair{"gzip", member + member}, std::pair{"deflate", zlibWrapped},
                                       std::pair{"deflate", zlibWrapped.substr(2, 7)}}) {
    EXPECT_FALSE(decodeContent(encoding, body, 4, &tooLarge)) << encoding;
    EXPECT_TRUE(tooLarge) << encoding;
  }
  EXPECT_FALSE(decodeContent("gzip", "not gzip", 4, &tooLarge));
  EXPECT_FALSE(tooLarge);
}

}  // namespace
}  // namespace ferrowyn
