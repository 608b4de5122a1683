/*
 * Checks the path from a configured server address to the pieces a dial needs. The first table
 * turns an address and key into a WebSocket URL, and the second splits such URLs into TLS flag,
 * host, port, Host header and request target. Several URLs expected by the first are input to the
 * second, so a change to the URL format touches both. A last test covers shortening a key for
 * display.
 */
#include "channel/ws_url.h"

#include <gtest/gtest.h>

namespace ferrowyn {
namespace {

TEST(WsURL, BuiltFromTheServerAddress) {
  struct Case {
    const char* server;
    const char* url;
  };
  for (const Case& c : std::vector<Case>{
           {"host:6639", "ws://host:6639/ws?key=K"},
           {"http://host:6639", "ws://host:6639/ws?key=K"},
           {"https://host", "wss://host/ws?key=K"},
           {"HTTP://host", "ws://HTTP://host/ws?key=K"},  // not "http": a scheme is put in front
           {"[::1]:6639", "ws://[::1]:6639/ws?key=K"},
           {"httpbin.example:80", "ws://httpbin.example:80/ws?key=K"},  // a host, not a scheme
           {"https-tunnel.example", "ws://https-tunnel.example/ws?key=K"},
       }) {
    EXPECT_EQ(buildWebSocketURL(c.server, "K"), c.url) << c.server;
  }
  EXPECT_EQ(buildWebSocketURL("h:1", "a b&c"), "ws://h:1/ws?key=a b&c");  // unescaped
}

TEST(WsURL, TakenApartForDialling) {
  struct Case {
    const char* url;
    bool ok, tls;
    const char *host, *port, *hostHeader, *target;
  };
  // A missing or empty port becomes 443 for wss and 80 for ws, while the Host header keeps the
  // authority as written: "host:" dials port 80 but keeps its colon.
  for (const Case& c : std::vector<Case>{
           {"ws://host:6639/ws?key=K", true, false, "host", "6639", "host:6639", "/ws?key=K"},
           {"wss://host/ws?key=K", true, true, "host", "443", "host", "/ws?key=K"},
           {"ws://host/ws", true, false, "host", "80", "host", "/ws"},
           {"ws://[::1]:7/ws?key=K", true, false, "::1", "7", "[::1]:7", "/ws?key=K"},
           {"ws://host:/ws", true, false, "host", "80", "host:", "/ws"},
           {"ws://HTTP://host/ws?key=K", true, false, "HTTP", "80", "HTTP:", "//host/ws?key=K"},
           {"ws://user@host/ws", false},
           {"ws://:80/ws", false},
           {"ws://[::1/ws", false},
           {"http://host/ws", false},
       }) {
    std::string err;
    const auto ep = parseWsURL(c.url, &err);
    ASSERT_EQ(ep.has_value(), c.ok) << c.url << " " << err;
    // Refused rows leave the expected strings null and have no endpoint, so the loop must move on
    // before the comparisons.
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
}

TEST(WsURL, SecretsAreMasked) {
  EXPECT_EQ(maskKey("abcdefgh"), "***");
  // Nine characters is the shortest key that shows its first four.
  EXPECT_EQ(maskKey("abcdefghi"), "abcd...");
  EXPECT_EQ(maskKey(""), "***");
}

}  // namespace
}  // namespace ferrowyn
