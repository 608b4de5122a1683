// The WebSocket pass-through against a loopback WebSocket service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text_util.h"
#include "support/client_harness.h"
#include "support/local_ws_service.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::json;

// The payload travels as base64 because JSON text cannot hold arbitrary bytes, such as the 0xff
// sent further down.
std::string wsData(const std::string& id, int kind, std::string_view payload) {
  return json{{"type", "ws_data"}, {"stream_id", id}, {"msg_type", kind}, {"data", base64Encode(payload)}}.dump();
}

// Tests compare whole strings with this, so a different key order or a missing newline in the
// client's message counts as a failure.
std::string streamMsg(const char* type, const std::string& id) {
  return "{\"stream_id\":\"" + id + "\",\"type\":\"" + type + "\"}\n";
}

struct Received {
  int kind;
  std::string payload;
};

// Checks the id and the base64 text on the way, so callers compare only kind and payload. It uses
// EXPECT and not ASSERT because ASSERT contains a plain return, which a coroutine may not have.
asio::awaitable<Received> nextData(ServerConnection& conn, const std::string& id) {
  const json m = json::parse(co_await conn.nextOfType("ws_data"));
  EXPECT_EQ(m["stream_id"], id);
  Received r{m["msg_type"].get<int>(), ""};
  EXPECT_TRUE(base64Decode(m["data"].get<std::string>(), r.payload));
  co_return r;
}

// A test calls use() first, because the client is configured with the port of the service made
// there, and only then starts the harness, either itself or through open().
class PassThrough : public ::testing::Test {
 protected:
  void use(LocalWsService::Options options) {
    service = std::make_unique<LocalWsService>(h.io, options);
    h.configure({.localPort = service->port(), .localHost = "127.0.0.1"});
  }
  // An empty `host` is still sent as a field; the client then uses the local address as Host, as
  // the handshake test shows.
  std::string upgrade(const std::string& id, const std::string& url = "/chat?room=1", json headers = json::object(),
                      const std::string& host = "") {
    return json{{"type", "ws_upgrade"}, {"stream_id", id}, {"url", url}, {"host", host}, {"headers", headers}}.dump();
  }
  // Opens a pass-through and waits for "tcp_opened".
  asio::awaitable<std::shared_ptr<ServerConnection>> open(const std::string& id) {
    // Starts the harness, so a test calls this once and opens further streams by sending upgrade()
    // on the connection it returns.
    h.start();
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(upgrade(id));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", id));
    co_return conn;
  }

  // Declared before `service` so that it is destroyed after it: the service runs on the io context
  // in here.
  Harness h;
  std::unique_ptr<LocalWsService> service;
};

TEST_F(PassThrough, HandshakeCarriesTheVisitorsHeadersButNotItsHandshake) {
  use({});
  const json headers = {{"Host", "visitor.example"},
                        {"UPGRADE", "websocket"},
                        {"connection", "Upgrade"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"sec-websocket-version", "8"},
                        {"Sec-WebSocket-Protocol", "chat"},
                        {"SEC-WEBSOCKET-EXTENSIONS", "permessage-deflate"},
                        {"http2-settings", "AAA"},
                        {"cookie", "session=1"},
                        {"ORIGIN", "http://visitor.example"},
                        {"x-number", 5}};
  // Whatever "host" says, the local service sees its own address as Host,
  // as for the page's requests (a non-empty "host" used to become the Host
  // of the handshake), and the Origin of the visitor's own pages follows it.
  const std::vector<std::string> hosts = {"visitor.example", ""};
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    for (size_t i = 0; i < hosts.size(); ++i) {
      const std::string url = i == 0 ? "/chat?room=1" : "";
      std::string ask = upgrade("w" + std::to_string(i), url, headers, hosts[i]);
      co_await conn->sendText(std::move(ask));
      co_await conn->nextOfType("tcp_opened");
    }
    co_await h.stop();
  });
  ASSERT_EQ(service->handshakes().size(), hosts.size());
  const std::string local = "127.0.0.1:" + std::to_string(service->port());
  struct Case {
    const char* name;  // in any letter case
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"Host", local},
      {"Upgrade", "websocket"},  // the client's own handshake
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Protocol", std::nullopt},    // no extension for it announced
      {"Sec-WebSocket-Extensions", std::nullopt},  // no compression offered: each hop frames its own
      {"Http2-Settings", std::nullopt},
      {"Cookie", "session=1"},
      {"Origin", "http://" + local},
      {"X-Number", std::nullopt},
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : service->handshakes()[i])
        if (equalsIgnoreCase(n, name)) return v;
      return std::nullopt;
    };
    for (const Case& c : cases) EXPECT_EQ(value(c.name), c.value) << c.name << " with host \"" << hosts[i] << '"';
    EXPECT_NE(value("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  }
  EXPECT_EQ(service->targets(), (std::vector<std::string>{"/chat?room=1", "/"}));
}

// With a server that announces ws_subprotocols, the visitor's offers reach
// the local handshake in their order and the local service's choice goes
// back in "tcp_opened"; a choice the visitor's browser would refuse fails
// the pass-through here. Without the extension the offers stay behind and
// "tcp_opened" is as it always was.
TEST(PassThroughSubprotocols, TheLocalServicesChoiceAmongTheOffersComesBack) {
  const json extension = json::array({"ws_subprotocols"});
  const std::string failed = "  [WS代理] 连接本地 WebSocket 失败: websocket: the local service chose ";
  const std::string plainOpened = streamMsg("tcp_opened", "w");
  const auto opened = [](const std::string& chosen) {
    return "{\"stream_id\":\"w\",\"subprotocol\":\"" + chosen + "\",\"type\":\"tcp_opened\"}\n";
  };
  struct Case {
    const char* what;
    json features;                            // announced in the welcome
    json offers;                              // the "Sec-WebSocket-Protocol" of "headers"; null: none
    std::vector<std::string> answered;        // the local service's Sec-WebSocket-Protocol fields
    std::optional<std::string> seen;          // the local handshake's Sec-WebSocket-Protocol
    std::string reply;                        // the client's answer to "ws_upgrade"
    std::string line;                         // the failure line after "chose ", if any
  };
  const std::vector<Case> cases = {
      {"one text", extension, "a, tty", {"tty"}, "a, tty", opened("tty"), ""},
      {"a list", extension, json::array({"a", "tty, chat"}), {"chat"}, "a, tty, chat", opened("chat"), ""},
      {"no choice", extension, "a, tty", {}, "a, tty", plainOpened, ""},
      {"a choice not offered", extension, "a, tty", {"chat"}, "a, tty", streamMsg("tcp_close", "w"),
       "subprotocol \"chat\", which the visitor did not offer\n"},
      {"a choice when nothing was offered", extension, nullptr, {"tty"}, std::nullopt, streamMsg("tcp_close", "w"),
       "subprotocol \"tty\", which the visitor did not offer\n"},
      {"two choices", extension, "a, tty", {"a", "tty"}, "a, tty", streamMsg("tcp_close", "w"),
       "more than one subprotocol (\"a, tty\")\n"},
      {"without the extension", json::array({"header_lists"}), "a, tty", {"tty"}, std::nullopt, plainOpened, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    LocalWsService service(h.io, {.subprotocolFields = c.answered});
    h.configure({.localPort = service.port(), .localHost = "127.0.0.1"});
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await h.server.nextConnection();
      const json welcome = {{"type", "connected"}, {"tunnel_code", "abc"}, {"public_url", "u"}, {"features", c.features}};
      co_await conn->sendText(welcome.dump());
      co_await conn->nextOfType("client_info");
      json headers = {{"Host", "visitor.example"}};
      if (!c.offers.is_null()) headers["Sec-WebSocket-Protocol"] = c.offers;
      const std::string ask = json{{"type", "ws_upgrade"}, {"stream_id", "w"}, {"url", "/"}, {"headers", headers}}.dump();
      co_await conn->sendText(ask);
      // The first stream message after the registrations.
      std::string reply;
      for (int i = 0; i < 10 && reply.empty(); ++i) {
        const Frame f = co_await conn->nextMessage();
        const std::string type = json::parse(f.data).value("type", "");
        if (type == "tcp_opened" || type == "tcp_close") reply = f.data;
      }
      EXPECT_EQ(reply, c.reply);
      if (!c.line.empty()) co_await h.out.waitFor(failed + c.line);
      co_await h.stop();
    });
    ASSERT_EQ(service.handshakes().size(), 1u);
    std::optional<std::string> seen;
    for (const auto& [name, value] : service.handshakes()[0])
      if (equalsIgnoreCase(name, "sec-websocket-protocol")) seen = value;
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(PassThrough, MessagesRoundTripAfterTcpOpened) {
  use({.greeting = "welcome"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await open("w");  // "tcp_opened" came first, before the greeting
    Received r = co_await nextData(*conn, "w");
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload, "welcome");
    struct Case {
      int kind;
      std::string payload;
    };
    // Large messages go to the local service in frames of the pass-through's
    // write buffer (64 KiB): one of exactly that size, and one of several
    // frames whose bytes show any reordering.
    std::string several(300'000, '\0');
    for (size_t i = 0; i < several.size(); ++i) several[i] = static_cast<char>((i * 7919) >> 5);
    // The three binary bytes are not valid UTF-8 and begin with zero, hence the explicit length.
    // The empty text must come back as an empty message, not vanish. The last case, 300,000 bytes,
    // needs five frames: four of 65,536 and one of 37,856.
    for (const Case& c : std::vector<Case>{{1, "hello"},
                                           {2, std::string("\x00\xff\x10", 3)},
                                           {1, ""},
                                           {1, std::string(64 * 1024, 't')},
                                           {2, several}}) {
      co_await conn->sendText(wsData("w", c.kind, c.payload));
      r = co_await nextData(*conn, "w");
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_TRUE(r.payload == c.payload);
    }
    // A faulty base64 text delivers its decodable beginning.
    const std::string faulty = R"({"type":"ws_data","stream_id":"w","msg_type":1,"data":"aGVsbG8*"})";
    // "aGVs" decodes to "hel"; the next group, "bG8*", holds a character outside the alphabet and
    // yields nothing.
    co_await conn->sendText(faulty);
    EXPECT_EQ((co_await nextData(*conn, "w")).payload, "hel");
    // Unknown ids are dropped.
    co_await conn->sendText(wsData("nope", 1, "x"));
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u);
    co_await h.stop();
  });
}

TEST_F(PassThrough, RefusedOrRedirectedUpgradesFail) {
  use({.refuse = true});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await h.out.waitFor("[连接中]...\n");
    // The service turns this handshake down with 403. It is the only one that may ever reach the
    // service, which the count of 1 at the end confirms.
    co_await conn->sendText(upgrade("r"));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", "r"));
    co_await h.out.waitFor("  [WS代理] 连接本地 WebSocket 失败: websocket: bad handshake (HTTP 403)\n");
    co_await conn->sendText(wsData("r", 1, "late"));  // dropped
    // The handshake goes to the local service and nowhere else.
    for (const std::string url : {"@evil.example/", ":9999/", "http://evil.example/", "/a\r\nX: 1"}) {
      co_await conn->sendText(upgrade("u", url));
      EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", "u"));
      co_await h.out.waitFor("  [WS代理] 连接本地 WebSocket 失败: invalid URL");
    }
    co_await conn->sendText(R"({"type":"ws_upgrade","url":"/"})");  // no stream id: ignored
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u);
    EXPECT_EQ(service->handshakes().size(), 1u);
    co_await h.stop();
  });
}

TEST_F(PassThrough, EitherSideEndsIt) {
  use({.closeAfter = 1});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    // The local service closes after one message.
    auto conn = co_await open("a");
    co_await conn->sendText(wsData("a", 1, "one"));
    EXPECT_EQ((co_await nextData(*conn, "a")).payload, "one");
    EXPECT_EQ(co_await conn->nextOfType("tcp_close"), streamMsg("tcp_close", "a"));
    // The count is already 0 when "tcp_close" has been read, so the client no longer holds the
    // entry by then.
    EXPECT_EQ(h.client->livePassThroughs(), 0u);

    // The server closes: the client answers and lets go of the local socket.
    co_await conn->sendText(upgrade("b"));
    co_await conn->nextOfType("tcp_opened");
    co_await conn->sendText(streamMsg("tcp_close", "b"));
    EXPECT_EQ(co_await conn->nextOfType("tcp_close"), streamMsg("tcp_close", "b"));
    co_await service->waitOpen(0);

    // A message of no known kind ends it too.
    co_await conn->sendText(upgrade("c"));
    co_await conn->nextOfType("tcp_opened");
    // The "msg_type" field is left out, though the data is valid base64 for "x". The stream is
    // closed for this, whereas a message for an unknown id is merely dropped.
    co_await conn->sendText(R"({"type":"ws_data","stream_id":"c","data":"eA=="})");
    EXPECT_EQ(co_await conn->nextOfType("tcp_close"), streamMsg("tcp_close", "c"));
    EXPECT_EQ(h.client->livePassThroughs(), 0u);
    co_await h.stop();
  });
}

// A local service that stops reading while the visitor goes on sending:
// within the queue's bound every message arrives, in order, once it reads
// again; beyond it the pass-through is closed ("tcp_close") rather than
// going on with a hole in its stream.
TEST(PassThroughStalled, AStalledLocalReaderLosesNoMessageOfAnOpenPassThrough) {
  struct Case {
    const char* name;
    uint64_t queueBytes;
    bool staysOpen;
  };
  for (const Case c : {Case{"within the bound", 64 << 20, true}, Case{"beyond the bound", 1 << 20, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    LocalWsService service(h.io, {.paused = true});
    h.configure({.localPort = service.port(), .localHost = "127.0.0.1"});
    h.server.setCompression(false);
    h.client->streamLimits.queueBytes = c.queueBytes;
    constexpr int kSent = 200;
    h.start();
    runCo(
        h.io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await h.server.nextConnection();
          co_await conn->sendText(R"({"type":"ws_upgrade","stream_id":"q","url":"/"})");
          EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "q"));
          // Numbered messages of 64 KiB: far more than the paused service's
          // buffers take.
          for (int i = 0; i < kSent; ++i) {
            std::string payload = std::to_string(i) + ":";
            payload.resize(64 * 1024, 'q');
            co_await conn->sendText(wsData("q", 2, payload));
          }
          if (c.staysOpen) {
            co_await Harness::sync(*conn);  // every message has been handed to the pass-through
            service.resume();
            for (int i = 0; i < kSent; ++i) {
              const Received r = co_await nextData(*conn, "q");
              const std::string number = r.payload.substr(0, r.payload.find(':'));
              if (number != std::to_string(i)) {
                ADD_FAILURE() << "message " << i << " came as " << number;
                break;
              }
            }
            EXPECT_EQ(h.client->livePassThroughs(), 1u);
          } else {
            const std::string closed = co_await conn->nextOfType("tcp_close");
            EXPECT_EQ(closed, streamMsg("tcp_close", "q"));
            const std::string line = "[WS代理] 本地 WebSocket 积压消息超过上限，已关闭";
            co_await h.out.waitFor(line);
            EXPECT_EQ(h.client->livePassThroughs(), 0u);
            EXPECT_EQ(h.client->queuedStreamBytes(), 0u);
          }
          co_await h.stop();
        },
        milliseconds(60000));
  }
}

// Messages that come while the local WebSocket opens wait for it.
TEST_F(PassThrough, MessagesBeforeTheLocalHandshakeWaitForIt) {
  use({});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    h.start();
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(upgrade("e"));
    co_await conn->sendText(wsData("e", 1, "early"));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "e"));
    const Received r = co_await nextData(*conn, "e");
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload, "early");
    co_await h.stop();
  });
}

}  // namespace
}  // namespace ferrowyn::testing
