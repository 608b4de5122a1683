// What the client tells the local inspector's recorder: each exchange as the
// local service saw it, TCP streams and pass-throughs with their bytes and
// messages and how they ended, and the channel with its registrations (the
// readiness check). Without a recorder the same traffic records nothing
// (the other tests run that way).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "inspect/recorder.h"
#include "support/client_harness.h"
#include "support/local_http_service.h"
#include "support/local_tcp_service.h"
#include "support/local_ws_service.h"

namespace ferrowyn::testing {
namespace {

using json = nlohmann::json;

std::string headerOf(const inspect::Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return "";
}

asio::awaitable<std::shared_ptr<ServerConnection>> welcomed(Harness& h, const std::string& welcome) {
  h.start();
  auto conn = co_await h.server.nextConnection();
  co_await conn->sendText(welcome);
  co_await conn->nextOfType("client_info");
  co_return conn;
}

const std::string kWelcome = R"({"type":"connected","tunnel_code":"abc","public_url":"http://t/abc/"})";

TEST(InspectorRecording, ExchangesAsTheLocalServiceSawThem) {
  Harness h;
  auto recorder = std::make_shared<inspect::Recorder>();
  const std::string page = R"(<!doctype html><a href="/next">n</a>)";
  LocalHttpService service(h.io, [&](const SeenRequest& r) -> CannedResponse {
    if (r.target == "/page") return {200, {{"Content-Type", "text/html"}}, page};
    return {201, {{"X-Reply", "1"}}, "created"};
  });
  h.configure({.localPort = service.port(), .localHost = "127.0.0.1", .recorder = recorder});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await welcomed(h, kWelcome);
    const std::string post = json{{"type", "request"},
                                  {"id", "r1"},
                                  {"method", "POST"},
                                  {"url", "/items?x=1"},
                                  {"routing_mode", "direct"},
                                  {"body", base64Encode("payload")},
                                  {"headers", {{"Content-Type", "text/plain"}}}}
                                 .dump();
    co_await conn->sendText(post);
    co_await conn->nextOfType("response");
    const std::string get = R"({"type":"request","id":"r2","method":"GET","url":"/page"})";
    co_await conn->sendText(get);
    co_await conn->nextOfType("response");
    // A local service that is not there.
    service.stop();
    const std::string lost = R"({"type":"request","id":"r3","method":"GET","url":"/gone"})";
    co_await conn->sendText(lost);
    co_await conn->nextOfType("response");
    co_await h.stop();
  });

  const auto& all = recorder->exchanges();
  ASSERT_EQ(all.size(), 3u);
  const inspect::Exchange& post = all[0];
  EXPECT_EQ(post.route, inspect::Exchange::Route::relay);
  EXPECT_EQ(post.requestID, "r1");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/items?x=1");
  EXPECT_EQ(headerOf(post.requestHeaders, "Host"), "127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(headerOf(post.requestHeaders, "Content-Type"), "text/plain");
  EXPECT_EQ(post.requestBody.bytes, "payload");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(headerOf(post.responseHeaders, "X-Reply"), "1");
  EXPECT_EQ(post.responseBody.bytes, "created");
  EXPECT_FALSE(post.rewritten);
  EXPECT_TRUE(post.error.empty()) << post.error;
  EXPECT_TRUE(post.done());
  EXPECT_LE(post.received, post.sent);
  EXPECT_LE(post.sent, post.firstByte);
  EXPECT_LE(post.firstByte, post.ended);

  // Relayed under the prefix: rewritten, and recorded as the service sent it.
  const inspect::Exchange& page2 = all[1];
  EXPECT_TRUE(page2.rewritten);
  EXPECT_EQ(page2.responseBody.bytes, page);

  const inspect::Exchange& lost = all[2];
  EXPECT_TRUE(lost.done());
  EXPECT_NE(lost.error.find("请求本地服务失败"), std::string::npos) << lost.error;
  EXPECT_EQ(recorder->counters().byClass[2], 2u);
  EXPECT_EQ(recorder->counters().byClass[0], 1u);  // the failure
}

TEST(InspectorRecording, StreamsAndPassThroughsWithTheirBytesAndEnds) {
  Harness h;
  auto recorder = std::make_shared<inspect::Recorder>();
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalWsService ws(h.io, {.closeAfter = 1});
  h.configure({.localPort = ws.port(), .localHost = "127.0.0.1", .tcpPorts = std::to_string(echo.port()),
               .recorder = recorder});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await welcomed(h, kWelcome);
    // A TCP stream: five bytes there and back, then the server closes it.
    const std::string open = json{{"type", "tcp_open"}, {"stream_id", "s1"}, {"local_port", echo.port()}}.dump();
    co_await conn->sendText(open);
    co_await conn->nextOfType("tcp_opened");
    co_await conn->sendBinary(std::string("\x02s1hello", 8));
    const Frame back = co_await conn->nextMessage();
    EXPECT_EQ(back.data, std::string("\x02s1hello", 8));
    const std::string close = R"({"type":"tcp_close","stream_id":"s1"})";
    co_await conn->sendText(close);
    co_await conn->nextOfType("tcp_close");
    // A pass-through whose local side closes after its echo.
    const std::string upgrade = R"({"type":"ws_upgrade","stream_id":"w1","url":"/chat"})";
    co_await conn->sendText(upgrade);
    co_await conn->nextOfType("tcp_opened");
    const std::string hi = json{{"type", "ws_data"}, {"stream_id", "w1"}, {"msg_type", 1}, {"data", base64Encode("hi")}}.dump();
    co_await conn->sendText(hi);
    co_await conn->nextOfType("ws_data");
    co_await conn->nextOfType("tcp_close");
    co_await h.stop();
  });

  const auto& streams = recorder->streams();
  ASSERT_EQ(streams.size(), 2u);
  const inspect::Stream& tcp = streams[0];
  EXPECT_EQ(tcp.kind, inspect::Stream::Kind::tcp);
  EXPECT_EQ(tcp.streamID, "s1");
  EXPECT_EQ(tcp.bytesToLocal, 5u);
  EXPECT_EQ(tcp.bytesFromLocal, 5u);
  EXPECT_NE(tcp.closed, 0);
  EXPECT_EQ(tcp.end, "the server closed it");

  const inspect::Stream& pt = streams[1];
  EXPECT_EQ(pt.kind, inspect::Stream::Kind::websocket);
  EXPECT_EQ(pt.target, "/chat");
  ASSERT_EQ(pt.messages.size(), 2u);
  EXPECT_TRUE(pt.messages[0].toLocal);
  EXPECT_TRUE(pt.messages[0].text);
  EXPECT_EQ(pt.messages[0].data.bytes, "hi");
  EXPECT_FALSE(pt.messages[1].toLocal);
  EXPECT_EQ(pt.messages[1].data.bytes, "hi");
  EXPECT_NE(pt.closed, 0);
  EXPECT_EQ(pt.end, "the local side closed");
  EXPECT_EQ(recorder->counters().openStreams, 0u);
  EXPECT_EQ(recorder->counters().openPassThroughs, 0u);
}

TEST(InspectorRecording, TheChannelAndItsRegistrationsMakeReadiness) {
  Harness h;
  auto recorder = std::make_shared<inspect::Recorder>();
  h.configure({.subdomain = "shop", .recorder = recorder});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    std::string why;
    EXPECT_FALSE(recorder->ready(&why));
    auto conn = co_await welcomed(h, kWelcome);
    co_await conn->nextOfType("subdomain_register");
    co_await Harness::sync(*conn);
    // Up and welcomed, but the subdomain is not answered yet.
    EXPECT_TRUE(recorder->channel().up);
    EXPECT_TRUE(recorder->channel().welcomed);
    EXPECT_EQ(recorder->channel().tunnelCode, "abc");
    EXPECT_FALSE(recorder->ready(&why));
    EXPECT_NE(why.find("subdomain"), std::string::npos) << why;
    // An unanswered registration counts as answered once its patience is over.
    EXPECT_TRUE(recorder->ready(nullptr, std::chrono::milliseconds(0)));
    const std::string answered =
        R"({"type":"subdomain_registered","subdomain":"shop","subdomain_url":"http://shop.t/","local_port":8080})";
    co_await conn->sendText(answered);
    co_await Harness::sync(*conn);
    EXPECT_TRUE(recorder->ready(&why)) << why;
    // The server closes the channel: not ready, and the close is kept.
    co_await conn->close(4000);
    co_await h.out.waitFor("  [重连] ");  // the read loop has seen the end
    EXPECT_FALSE(recorder->ready(&why));
    EXPECT_FALSE(recorder->channel().up);
    co_await h.stop();
  });
  const auto& events = recorder->channel().events;
  const bool closedWith4000 = std::any_of(events.begin(), events.end(), [](const inspect::ChannelEvent& e) {
    return e.code == 4000;
  });
  EXPECT_TRUE(closedWith4000);
}

}  // namespace
}  // namespace ferrowyn::testing
