// Origin and Referer of requests from the tunnel's own pages, as the local
// service must see them.
#include "protocol/forwarded_headers.h"

#include <gtest/gtest.h>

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
  const Message headers = {{"HOST", "t.example.com"}, {"Origin", "x"}};
  EXPECT_EQ(visitorHostOf(&headers), "t.example.com");
  const Message none = {{"Host", 7}};
  EXPECT_EQ(visitorHostOf(&none), "");
  EXPECT_EQ(visitorHostOf(nullptr), "");
}

}  // namespace
}  // namespace ferrowyn
