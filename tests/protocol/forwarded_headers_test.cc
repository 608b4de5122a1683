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

msg::WsUpgrade upgrade(std::string url, std::string host, msg::TextHeaders headers, msg::ListHeaders lists = {}) {
  msg::WsUpgrade u{"s", std::move(url), std::move(host), "GET", std::move(headers)};
  u.headerLists = std::move(lists);
  return u;
}

// A pass-through's handshake with the local service: it stays there, carries
// nothing of the visitor's own handshake, and no header ends its line.
TEST(LocalHandshake, StaysWithTheLocalService) {
  const msg::TextHeaders visitor = {{"Host", "t.example.com"},         {"Origin", "https://t.example.com"},
                                    {"Sec-WebSocket-Key", "dGhl"},     {"Upgrade", "websocket"},
                                    {"cookie", "sid=1"}, {"sec-websocket-protocol", "chat"}};
  const LocalHandshake h = localHandshake(upgrade("/ws?room=1", "", visitor), "127.0.0.1:8080", false);
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(h.target, "/ws?room=1");
  EXPECT_EQ(h.host, "127.0.0.1:8080");
  const std::map<std::string, std::string> sent = {{"Cookie", "sid=1"}, {"Origin", "http://127.0.0.1:8080"}};
  EXPECT_EQ(h.headers, sent);
  EXPECT_EQ(localHandshake(upgrade("", "", visitor), "127.0.0.1:8080", false).target, "/");

  struct Refused {
    std::string url;
    msg::TextHeaders headers;
  };
  const std::vector<Refused> refused = {
      {"http://169.254.169.254/", {}},
      {"#top", {}},
      {"/a b", {}},
      {"/", {{"X-A", "1\r\nX-B: 2"}}},
      {"/", {{"Bad Name", "1"}}},
  };
  for (const auto& r : refused)
    EXPECT_NE(localHandshake(upgrade(r.url, "", r.headers), "127.0.0.1:8080", false).error, "") << r.url;
}

// The local service sees one Host for one application: its own address, for
// a page's WebSocket as for the page, whatever "host" says (a non-empty one
// used to become the handshake's Host). An Origin from the tunnel's own
// pages names that address too; another site's stays.
TEST(LocalHandshake, HostIsTheLocalAddressWhateverHostSays) {
  const msg::TextHeaders fromPage = {{"Host", "t.example.com"}, {"Origin", "https://t.example.com"}};
  struct Case {
    const char* what;
    std::string host;  // "host" of "ws_upgrade"
    msg::TextHeaders headers;
    std::string origin;  // as the local service gets it
  };
  const std::vector<Case> cases = {
      {"no host", "", fromPage, kLocal},
      {"the visitor's host", "t.example.com", fromPage, kLocal},
      {"another host", "other.example", fromPage, kLocal},
      {"a host that would end its line", "t.example.com\r\nX: 1", fromPage, kLocal},
      {"host in place of a Host header", "t.example.com", {{"Origin", "https://t.example.com"}}, kLocal},
      {"another site", "t.example.com", {{"Host", "t.example.com"}, {"Origin", "https://evil.example"}},
       "https://evil.example"},
  };
  for (const auto& c : cases) {
    const LocalHandshake h = localHandshake(upgrade("/ws", c.host, c.headers), "127.0.0.1:8080", false);
    EXPECT_EQ(h.error, "") << c.what;
    EXPECT_EQ(h.host, "127.0.0.1:8080") << c.what;
    EXPECT_EQ(h.headers.at("Origin"), c.origin) << c.what;
  }
}

// With ws_subprotocols the visitor's offers reach the local service as one
// Sec-WebSocket-Protocol in their order; without it they stay behind.
TEST(LocalHandshake, SubprotocolOffersGoAlongInTheirOrder) {
  struct Case {
    const char* what;
    msg::TextHeaders texts;
    msg::ListHeaders lists;
    bool extension;
    std::vector<std::string> offers;
  };
  const std::vector<Case> cases = {
      {"one text", {{"Sec-WebSocket-Protocol", "a, tty"}}, {}, true, {"a", "tty"}},
      {"any letter case, any spacing", {{"sec-websocket-protocol", " a ,tty,\tchat "}}, {}, true, {"a", "tty", "chat"}},
      {"a list", {}, {{"Sec-WebSocket-Protocol", {"a", "tty, chat"}}}, true, {"a", "tty", "chat"}},
      {"two members, by name", {{"Sec-WebSocket-Protocol", "a"}, {"sec-websocket-protocol", "tty"}}, {}, true,
       {"a", "tty"}},
      {"empty, invalid and repeated entries left out",
       {{"Sec-WebSocket-Protocol", ",a,,b c,\"q\",a,tty,"}}, {}, true, {"a", "tty"}},
      {"nothing usable", {{"Sec-WebSocket-Protocol", " , "}}, {}, true, {}},
      {"without the extension", {{"Sec-WebSocket-Protocol", "a, tty"}}, {}, false, {}},
  };
  for (const auto& c : cases) {
    const LocalHandshake h = localHandshake(upgrade("/", "", c.texts, c.lists), "127.0.0.1:8080", c.extension);
    EXPECT_EQ(h.error, "") << c.what;
    EXPECT_EQ(h.subprotocols, c.offers) << c.what;
    std::string joined;
    for (const auto& o : c.offers) joined += (joined.empty() ? "" : ", ") + o;
    const auto sent = h.headers.find("Sec-Websocket-Protocol");  // by canonical name
    EXPECT_EQ(sent == h.headers.end() ? std::string("(none)") : sent->second, c.offers.empty() ? "(none)" : joined)
        << c.what;
  }
}

// The local service's choice, as a browser that made the offers takes it.
TEST(LocalHandshake, TheChoiceMustBeOneOfTheOffers) {
  const std::vector<std::string> offers = {"a", "tty"};
  struct Case {
    std::vector<std::string_view> answered;  // the answer's Sec-WebSocket-Protocol fields
    std::vector<std::string> offers;
    std::string chosen, error;
  };
  const std::vector<Case> cases = {
      {{}, offers, "", ""},
      {{}, {}, "", ""},
      {{"tty"}, offers, "tty", ""},
      {{" a "}, offers, "a", ""},
      {{"chat"}, offers, "", "the local service chose subprotocol \"chat\", which the visitor did not offer"},
      {{"TTY"}, offers, "", "the local service chose subprotocol \"TTY\", which the visitor did not offer"},
      {{""}, offers, "", "the local service chose subprotocol \"\", which the visitor did not offer"},
      {{"tty"}, {}, "", "the local service chose subprotocol \"tty\", which the visitor did not offer"},
      {{"a, tty"}, offers, "", "the local service chose more than one subprotocol (\"a, tty\")"},
      {{"a", "tty"}, offers, "", "the local service chose more than one subprotocol (\"a, tty\")"},
  };
  for (const auto& c : cases) {
    const SubprotocolChoice got = subprotocolChoice(c.answered, c.offers);
    EXPECT_EQ(got.chosen, c.chosen) << ::testing::PrintToString(c.answered);
    EXPECT_EQ(got.error, c.error) << ::testing::PrintToString(c.answered);
  }
}

}  // namespace
}  // namespace ferrowyn
