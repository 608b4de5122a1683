// Origin and Referer of requests from the tunnel's own pages, as the local
// service must see them; the handshake of a pass-through with it.
#include "protocol/forwarded_headers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ferrowyn {
namespace {

constexpr const char* kLocal = "http://127.0.0.1:8080";

TEST(LocalOrigin, OriginFromTheTunnelsPagesNamesTheLocalService) {
  struct Case {
    std::string origin, visitorHost, want;
  };
  const std::vector<Case> cases = {
      {"https://t.example.com", "t.example.com", kLocal},
      {"http://t.example.com:8000", "t.example.com:8000", kLocal},
      {"HTTPS://T.Example.com", "t.example.COM", kLocal},
      // Default ports are the same origin as none.
      {"https://t.example.com", "t.example.com:443", kLocal},
      {"http://t.example.com:80", "t.example.com", kLocal},
      {"http://[::1]:9000", "[::1]:9000", kLocal},
      // Other sites stay, so the application still refuses them.
      {"https://evil.example", "t.example.com", "https://evil.example"},
      {"https://t.example.com.evil.example", "t.example.com", "https://t.example.com.evil.example"},
      {"https://t.example.com:444", "t.example.com", "https://t.example.com:444"},
      {"http://t.example.com", "t.example.com:8000", "http://t.example.com"},
      // Not an origin of the web, or nothing to compare with.
      {"null", "t.example.com", "null"},
      {"file://t.example.com", "t.example.com", "file://t.example.com"},
      {"https://t.example.com", "", "https://t.example.com"},
      {"https://user@t.example.com", "t.example.com", "https://user@t.example.com"},
      {"", "t.example.com", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originForLocal(c.origin, c.visitorHost, kLocal), c.want) << c.origin << " from " << c.visitorHost;
}

TEST(LocalOrigin, RefererKeepsItsPathWithoutThePrefix) {
  struct Case {
    std::string referer, prefix, want;
  };
  const std::vector<Case> cases = {
      {"https://t.example.com/abc/admin/?q=1", "/abc", "http://127.0.0.1:8080/admin/?q=1"},
      {"https://t.example.com/abc", "/abc", "http://127.0.0.1:8080/"},
      {"https://t.example.com/abc?x", "/abc", "http://127.0.0.1:8080/?x"},
      {"https://t.example.com/abcd/x", "/abc", "http://127.0.0.1:8080/abcd/x"},
      {"https://t.example.com/abc/x", "", "http://127.0.0.1:8080/abc/x"},  // not relay mode
      {"https://t.example.com", "/abc", "http://127.0.0.1:8080/"},
      {"https://other.example/abc/x", "/abc", "https://other.example/abc/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refererForLocal(c.referer, "t.example.com", kLocal, c.prefix), c.want) << c.referer;
}

TEST(LocalOrigin, VisitorHostInAnyLetterCase) {
  EXPECT_EQ(visitorHostOf({{"HOST", "t.example.com"}, {"Origin", "x"}}), "t.example.com");
  EXPECT_EQ(visitorHostOf({{"Origin", "x"}}), "");
  EXPECT_EQ(visitorHostOf({}), "");
}

// A pass-through's handshake with the local service: it stays there, carries
// nothing of the visitor's own handshake, and no header ends its line.
TEST(LocalHandshake, StaysWithTheLocalService) {
  const msg::TextHeaders visitor = {{"Host", "t.example.com"},         {"Origin", "https://t.example.com"},
                                    {"Sec-WebSocket-Key", "dGhl"},     {"Upgrade", "websocket"},
                                    {"cookie", "sid=1"}, {"sec-websocket-protocol", "chat"}};
  const LocalHandshake h = localHandshake("/ws?room=1", "", visitor, "127.0.0.1:8080");
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(h.target, "/ws?room=1");
  EXPECT_EQ(h.host, "127.0.0.1:8080");
  const std::map<std::string, std::string> sent = {{"Cookie", "sid=1"}, {"Origin", "http://127.0.0.1:8080"}};
  EXPECT_EQ(h.headers, sent);
  // With the visitor's Host passed on, its Origin stays as it is.
  const LocalHandshake kept = localHandshake("", "t.example.com", visitor, "127.0.0.1:8080");
  EXPECT_EQ(kept.target, "/");
  EXPECT_EQ(kept.host, "t.example.com");
  EXPECT_EQ(kept.headers.at("Origin"), "https://t.example.com");

  struct Refused {
    std::string url, host;
    msg::TextHeaders headers;
  };
  const std::vector<Refused> refused = {
      {"http://169.254.169.254/", "", {}},
      {"#top", "", {}},
      {"/a b", "", {}},
      {"/", "t.example.com\r\nX: 1", {}},
      {"/", "", {{"X-A", "1\r\nX-B: 2"}}},
      {"/", "", {{"Bad Name", "1"}}},
  };
  for (const auto& r : refused)
    EXPECT_NE(localHandshake(r.url, r.host, r.headers, "127.0.0.1:8080").error, "") << r.url << " " << r.host;
}

}  // namespace
}  // namespace ferrowyn
