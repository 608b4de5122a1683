// Streams, answers and request bodies under credit (flow_control and
// streamed_requests), played by the test server against real loopback
// services: what the client sends stays within the server's credit, what it
// hands back follows its local writes, and with a server that announces
// nothing every message is as before.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.h"
#include "support/client_harness.h"
#include "support/local_http_service.h"
#include "support/local_tcp_service.h"
#include "support/local_ws_service.h"

namespace ferrowyn::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr uint64_t kWindow = 262144;

std::string frame(const std::string& id, std::string_view payload) {
  return std::string(1, static_cast<char>(id.size())) + id + std::string(payload);
}

std::string openMsg(const std::string& id, int port) {
  return json{{"type", "tcp_open"}, {"stream_id", id}, {"local_port", port}, {"credit", true}}.dump();
}

std::string creditMsg(const std::string& id, uint64_t bytes, uint64_t window, bool request = false) {
  return json{{"type", "credit"}, {request ? "id" : "stream_id", id}, {"bytes", bytes}, {"window", window}}.dump();
}

std::string blockedMsg(const std::string& id, bool request = false) {
  return json{{"type", "blocked"}, {request ? "id" : "stream_id", id}}.dump();
}

// A started client welcomed with `features`; returns the connection after
// the client's first messages, which are given in `first`.
asio::awaitable<std::shared_ptr<ServerConnection>> welcomed(Harness& h, json features,
                                                            std::vector<std::string>* first = nullptr) {
  h.start();
  auto conn = co_await h.server.nextConnection();
  json welcome = {{"type", "connected"}, {"tunnel_code", "abc"}, {"public_url", "u"}};
  if (!features.is_null()) welcome["features"] = features;
  co_await conn->sendText(welcome.dump());
  for (;;) {
    const Frame f = co_await conn->nextMessage();
    if (first) first->push_back(f.data);
    if (json::parse(f.data).value("type", "") == "client_info") break;
  }
  co_return conn;
}

// What the client sent for a stream while the server holds back credit:
// frames' payload bytes and the "blocked" notes, up to a round trip through
// the read loop (every message the client had sent by then has arrived).
struct Seen {
  uint64_t bytes = 0;
  int blocked = 0;
  std::vector<json> credits;
};

asio::awaitable<Seen> drain(ServerConnection& conn) {
  Seen seen;
  co_await conn.sendText(R"({"type":"ping"})");
  for (;;) {
    const Frame f = co_await conn.nextMessage();
    if (f.binary) {
      seen.bytes += f.data.size() - 1 - static_cast<unsigned char>(f.data[0]);
      continue;
    }
    const json m = json::parse(f.data);
    const std::string type = m.value("type", "");
    if (type == "pong") co_return seen;
    if (type == "blocked") ++seen.blocked;
    if (type == "credit") seen.credits.push_back(m);
  }
}

uint64_t credited(const Seen& s) {
  uint64_t n = 0;
  for (const auto& c : s.credits) n += c["bytes"].get<uint64_t>();
  return n;
}

// The features a server announces, and what the client answers after the
// welcome: it takes part in the extensions that need the server to know,
// and with a server that announces nothing its first message is exactly
// the one it always sent.
TEST(FlowControl, WhatTheClientTakesFromEachAnnouncement) {
  struct Case {
    json features;
    std::vector<std::string> first;
  };
  const std::string info = R"({"local_host":"localhost","local_port":8080,"type":"client_info"})"
                           "\n";
  const Case cases[] = {
      {nullptr, {info}},
      {json::array({"header_lists", "streamed_responses"}), {info}},
      {json::array({"flow_control"}), {"{\"features\":[\"flow_control\"],\"type\":\"use_features\"}\n", info}},
      // Request bodies in pieces only where credit governs them.
      {json::array({"streamed_requests"}), {info}},
      {json::array({"streamed_requests", "flow_control", "header_lists"}),
       {"{\"features\":[\"flow_control\",\"streamed_requests\"],\"type\":\"use_features\"}\n", info}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features.dump());
    Harness h;
    runCo(h.io, [&]() -> asio::awaitable<void> {
      std::vector<std::string> first;
      auto conn = co_await welcomed(h, c.features, &first);
      EXPECT_EQ(first, c.first);
      co_await h.stop();
    });
  }
}

// Without flow_control the marks and messages of the extensions mean
// nothing: a stream marked for credit moves as before (the client sends
// beyond any window, and hands back no credit), and the pieces of a
// streamed request are not taken.
TEST(FlowControl, AServerThatAnnouncedNothingGetsTheOldMessages) {
  std::string data(1 << 20, 'g');
  Harness h;
  LocalTcpService burst(h.io, LocalTcpService::Mode::greetAndClose, data);
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalHttpService web(h.io, [](const SeenRequest&) { return CannedResponse{.body = "ok"}; });
  h.configure({.localPort = web.port(),
               .localHost = "127.0.0.1",
               .tcpPorts = std::to_string(burst.port()) + "," + std::to_string(echo.port())});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await welcomed(h, nullptr);
    co_await conn->sendText(openMsg("b", burst.port()));
    const std::string opened = co_await conn->nextOfType("tcp_opened");
    EXPECT_EQ(opened, "{\"stream_id\":\"b\",\"type\":\"tcp_opened\"}\n");
    uint64_t got = 0;
    for (int i = 0; i < 1000 && got < data.size(); ++i) {
      const Frame f = co_await conn->nextMessage();
      EXPECT_TRUE(f.binary) << f.data;
      got += f.data.size() - 2;
    }
    const Frame closed = co_await conn->nextMessage();
    EXPECT_EQ(closed.data, "{\"stream_id\":\"b\",\"type\":\"tcp_close\"}\n");

    co_await conn->sendText(openMsg("e", echo.port()));
    co_await conn->nextOfType("tcp_opened");
    const std::string many(300'000, 'x');
    co_await conn->sendBinary(frame("e", many));
    const std::string start =
        R"({"type":"request_start","id":"u1","method":"POST","url":"/up","stream_id":"b1","total_size":2})";
    co_await conn->sendText(start);
    co_await conn->sendBinary(frame("b1", "hi"));
    co_await conn->sendText(R"({"type":"request_end","id":"u1"})");
    uint64_t echoed = 0;
    for (int i = 0; i < 1000 && echoed < 300'000; ++i) {
      const Frame f = co_await conn->nextMessage();
      EXPECT_TRUE(f.binary) << "no credit, no blocked, no answer: " << f.data;
      echoed += f.data.size() - 2;
    }
    const Seen after = co_await drain(*conn);
    EXPECT_EQ(after.bytes + after.blocked + after.credits.size(), 0u);
    EXPECT_TRUE(web.requests().empty());
    co_await h.stop();
  });
}

// The client reads its local side only as far as the server's credit goes:
// a local service that sends 3 MiB at once gets the first window out, one
// "blocked", and then nothing until credit comes; a credit that widens the
// window lets that much more go; every byte arrives, in order, before the
// "tcp_close".
TEST(FlowControl, FramesToTheServerStayWithinItsCredit) {
  std::string data(3 << 20, '\0');
  std::mt19937 bits(11);
  for (char& c : data) c = static_cast<char>(bits());
  Harness h;
  LocalTcpService burst(h.io, LocalTcpService::Mode::greetAndClose, data);
  h.configure({.tcpPorts = std::to_string(burst.port())});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"flow_control"});
    auto conn = co_await welcomed(h, features);
    co_await conn->sendText(openMsg("b", burst.port()));
    co_await conn->nextOfType("tcp_opened");
    std::string got;
    uint64_t window = kWindow, inFlight = 0;
    bool faithful = true;
    for (int round = 0; round < 200 && faithful && got.size() < data.size(); ++round) {
      // Whatever the client sends is within the window; once it is full,
      // the next message is the one "blocked".
      while (got.size() < data.size()) {
        const Frame f = co_await conn->nextMessage();
        if (!f.binary) {
          EXPECT_EQ(f.data, "{\"stream_id\":\"b\",\"type\":\"blocked\"}\n");
          break;
        }
        const std::string payload = f.data.substr(2);
        got += payload;
        inFlight += payload.size();
        faithful = inFlight <= window;
        EXPECT_LE(inFlight, window);
      }
      if (got.size() == data.size()) break;
      EXPECT_EQ(inFlight, window);
      const Seen quiet = co_await drain(*conn);
      EXPECT_EQ(quiet.bytes, 0u) << "nothing beyond the credit";
      // All of it back, and a window twice as wide.
      window *= 2;
      co_await conn->sendText(creditMsg("b", inFlight, window));
      inFlight = 0;
    }
    EXPECT_TRUE(got == data);
    const std::string closed = co_await conn->nextOfType("tcp_close");
    EXPECT_EQ(closed, "{\"stream_id\":\"b\",\"type\":\"tcp_close\"}\n");
    co_await h.stop();
  });
}

// A local reader that stops holds its stream's window, not more: the server
// can send only what the client credits, the client credits only what its
// local writes took, and the queue never holds more than one window. When
// the reader reads again, credit flows and the rest arrives; a stream
// beside it and a request are served all along.
TEST(FlowControl, AStalledLocalReaderKeepsItsWindowAndResumes) {
  Harness h;
  LocalTcpService stall(h.io, LocalTcpService::Mode::stall);
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalHttpService web(h.io, [](const SeenRequest&) { return CannedResponse{.body = "small"}; });
  h.configure({.localPort = web.port(),
               .localHost = "127.0.0.1",
               .tcpPorts = std::to_string(stall.port()) + "," + std::to_string(echo.port())});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"flow_control"});
    auto conn = co_await welcomed(h, features);
    co_await conn->sendText(openMsg("s", stall.port()));
    co_await conn->nextOfType("tcp_opened");
    co_await stall.waitOpen(1);
    // More than the kernel's buffers on both sides take.
    constexpr uint64_t kTotal = 64 << 20, kPiece = 64 * 1024;
    const std::string piece(kPiece, 'p');
    uint64_t sent = 0, creditedBack = 0, window = kWindow;
    int quietRounds = 0;
    // Send what the credit allows until a round brings no credit at all.
    for (int round = 0; round < 2000 && quietRounds < 2 && sent < kTotal; ++round) {
      while (sent + kPiece <= creditedBack + window && sent < kTotal) {
        co_await conn->sendBinary(frame("s", piece));
        sent += kPiece;
      }
      co_await conn->sendText(blockedMsg("s"));
      const Seen seen = co_await drain(*conn);
      for (const auto& c : seen.credits) {
        EXPECT_EQ(c["stream_id"], "s");
        window = c["window"].get<uint64_t>();
      }
      creditedBack += credited(seen);
      quietRounds = seen.credits.empty() ? quietRounds + 1 : 0;
    }
    EXPECT_LT(sent, kTotal) << "the stalled reader took everything";
    // What waits in the client is one window at most.
    EXPECT_LE(h.client->queuedStreamBytes(), window + window / kPiece * 64);
    EXPECT_LE(sent - creditedBack, window);

    // Beside it, another stream and a request.
    co_await conn->sendText(openMsg("e", echo.port()));
    co_await conn->nextOfType("tcp_opened");
    co_await conn->sendBinary(frame("e", "beside"));
    Frame back = co_await conn->nextMessage();
    if (!back.binary) {
      // The credit for what the echo took may come first.
      EXPECT_EQ(back.data, "{\"bytes\":6,\"stream_id\":\"e\",\"type\":\"credit\",\"window\":262144}\n");
      back = co_await conn->nextMessage();
    }
    EXPECT_EQ(back.data, frame("e", "beside"));
    co_await conn->sendText(R"({"type":"request","id":"r1","method":"GET","url":"/small"})");
    const std::string answer = co_await conn->nextOfType("response");
    EXPECT_EQ(json::parse(answer)["status_code"], 200);

    // The reader comes back: the credit flows again and every byte arrives.
    stall.resume();
    for (int round = 0; round < 5000 && stall.bytesReceived() < kTotal; ++round) {
      while (sent + kPiece <= creditedBack + window && sent < kTotal) {
        co_await conn->sendBinary(frame("s", piece));
        sent += kPiece;
      }
      const Seen seen = co_await drain(*conn);
      for (const auto& c : seen.credits) window = c["window"].get<uint64_t>();
      creditedBack += credited(seen);
    }
    EXPECT_EQ(sent, kTotal);
    EXPECT_EQ(stall.bytesReceived(), kTotal);
    EXPECT_EQ(h.client->liveTCPStreams(), 2u);
    co_await h.stop();
  });
}

// The window opens for a stream whose local side keeps up (doubling on each
// "blocked", up to 16 MiB), not for one whose side is behind, and all the
// windows together stay within the client's window budget.
TEST(FlowControl, WindowsGrowOnlyForAReaderThatKeepsUpAndWithinTheBudget) {
  Harness h;
  LocalTcpService stall(h.io, LocalTcpService::Mode::stall);
  LocalTcpService sink(h.io, LocalTcpService::Mode::sink);
  std::string ports = std::to_string(stall.port()) + "," + std::to_string(sink.port());
  h.configure({.tcpPorts = ports});
  auto windowBudget = std::make_shared<MemoryBudget>(uint64_t{6} << 20);
  h.client->streamLimits.windowBudget = windowBudget;
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"flow_control"});
    auto conn = co_await welcomed(h, features);
    // 64 streams whose reader is stalled, each sent its first window.
    constexpr int kStalled = 64;
    for (int i = 0; i < kStalled; ++i) {
      std::string id = "s";
      id += std::to_string(i);
      co_await conn->sendText(openMsg(id, stall.port()));
      co_await conn->nextOfType("tcp_opened");
    }
    co_await stall.waitOpen(kStalled);
    const std::string window(kWindow, 'w');
    for (int i = 0; i < kStalled; ++i) {
      std::string id = "s";
      id += std::to_string(i);
      co_await conn->sendBinary(frame(id, window));
      co_await conn->sendText(blockedMsg(id));
    }
    const Seen stalled = co_await drain(*conn);
    for (const auto& c : stalled.credits) EXPECT_EQ(c["window"], kWindow) << c.dump();
    EXPECT_EQ(windowBudget->used(), 0u);
    EXPECT_LE(h.client->queuedStreamBytes(), kStalled * (kWindow + 64));

    // A stream that keeps up: each "blocked" doubles its window, until the
    // budget has no more room (what is left of it goes last).
    co_await conn->sendText(openMsg("fast", sink.port()));
    co_await conn->nextOfType("tcp_opened");
    uint64_t current = kWindow;
    std::vector<uint64_t> windows;
    for (int round = 0; round < 12; ++round) {
      const std::string full(current, 'f');
      co_await conn->sendBinary(frame("fast", full));
      uint64_t back = 0;
      for (int i = 0; i < 500 && back < current; ++i) back += credited(co_await drain(*conn));
      EXPECT_EQ(back, current);
      if (back != current) break;
      // Everything was taken: the sender says it is blocked.
      co_await conn->sendText(blockedMsg("fast"));
      const Seen grown = co_await drain(*conn);
      if (grown.credits.empty()) break;
      current = grown.credits.back()["window"].get<uint64_t>();
      windows.push_back(current);
    }
    EXPECT_EQ(windows, (std::vector<uint64_t>{524288, 1 << 20, 2 << 20, 4 << 20, 6553600}));
    EXPECT_EQ(windowBudget->used(), windowBudget->total());
    co_await h.stop();
  });
  EXPECT_EQ(windowBudget->used(), 0u) << "every stream gave its growth back";
}


std::string randomBytes(size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937 bits(seed);
  for (char& c : data) c = static_cast<char>(bits());
  return data;
}

std::string b64(std::string_view bytes) {
  std::string out;
  base64Append(out, bytes);
  return out;
}

// An answer under credit: its chunks wait for room in the server's window
// (each one whole, never cut), a sender out of credit says so once, and
// the body arrives whole and in order.
TEST(FlowControl, AnAnswerWaitsForTheServersCredit) {
  const std::string body = randomBytes(1 << 20, 5);
  Harness h;
  LocalHttpService web(h.io, [&](const SeenRequest&) {
    return CannedResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .body = body};
  });
  h.configure({.localPort = web.port(), .localHost = "127.0.0.1"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"flow_control"});
    auto conn = co_await welcomed(h, features);
    co_await conn->sendText(R"({"type":"request","id":"r","method":"GET","url":"/big","credit":true})");
    const json start = json::parse(co_await conn->nextOfType("response_start"));
    EXPECT_EQ(start["total_size"], body.size());
    std::string got;
    uint64_t inFlight = 0;
    bool ended = false;
    for (int round = 0; round < 100 && !ended; ++round) {
      for (;;) {
        const json m = json::parse((co_await conn->nextMessage()).data);
        const std::string type = m["type"];
        if (type == "response_end") {
          ended = true;
          break;
        }
        if (type == "blocked") {
          EXPECT_EQ(m, (json{{"type", "blocked"}, {"id", "r"}}));
          break;
        }
        EXPECT_EQ(type, "response_chunk");
        EXPECT_EQ(m["offset"], got.size());
        std::string bytes;
        EXPECT_TRUE(base64Decode(m["chunk_b64"].get<std::string>(), bytes));
        EXPECT_EQ(bytes.size(), std::min<size_t>(131072, body.size() - got.size())) << "a chunk is never cut";
        got += bytes;
        inFlight += bytes.size();
        EXPECT_LE(inFlight, kWindow);
      }
      if (ended) break;
      const Seen quiet = co_await drain(*conn);
      EXPECT_EQ(quiet.bytes + quiet.blocked, 0u);
      co_await conn->sendText(creditMsg("r", inFlight, kWindow, true));
      inFlight = 0;
    }
    EXPECT_TRUE(got == body);
    co_await h.stop();
  });
}

// A pass-through under credit: a message larger than the window goes once
// nothing is in flight, alone; the next one waits for the credit of the
// first (and says it is blocked), then goes whole. The server's messages
// are credited as the local WebSocket takes them.
TEST(FlowControl, APassThroughSendsWholeMessagesWithinCredit) {
  Harness h;
  LocalWsService echo(h.io, {});
  h.configure({.localPort = echo.port(), .localHost = "127.0.0.1"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"flow_control"});
    auto conn = co_await welcomed(h, features);
    const std::string upgrade = R"({"type":"ws_upgrade","stream_id":"w","url":"/","credit":true})";
    co_await conn->sendText(upgrade);
    co_await conn->nextOfType("tcp_opened");
    const std::string first = randomBytes(300'000, 1), second = randomBytes(300'000, 2);
    // The server may send a message larger than the window into a window
    // with nothing in flight; the second one only after credit.
    const std::string one = json{{"type", "ws_data"}, {"stream_id", "w"}, {"msg_type", 2}, {"data", b64(first)}}.dump();
    co_await conn->sendText(one);
    std::vector<json> seen;
    for (int i = 0; i < 10 && seen.size() < 3; ++i) {
      const json m = json::parse((co_await conn->nextMessage()).data);
      seen.push_back(m);
    }
    // Its credit, the echo of it (alone: nothing was in flight), and
    // nothing more until the server's credit.
    std::vector<std::string> types;
    for (const auto& m : seen) types.push_back(m["type"]);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"credit", "credit", "ws_data"}) ) << json(seen).dump().substr(0, 300);
    uint64_t credited = 0;
    for (const auto& m : seen) {
      if (m["type"] == "credit") credited += m["bytes"].get<uint64_t>();
      if (m["type"] == "ws_data") {
        std::string bytes;
        EXPECT_TRUE(base64Decode(m["data"].get<std::string>(), bytes));
        EXPECT_TRUE(bytes == first);
      }
    }
    EXPECT_EQ(credited, first.size());
    const std::string two = json{{"type", "ws_data"}, {"stream_id", "w"}, {"msg_type", 2}, {"data", b64(second)}}.dump();
    co_await conn->sendText(two);
    // The echo of the second cannot go: the first is still in flight.
    std::string blocked;
    for (int i = 0; i < 10 && blocked.empty(); ++i) {
      const Frame f = co_await conn->nextMessage();
      const json m = json::parse(f.data);
      EXPECT_NE(m["type"], "ws_data") << "beyond the credit";
      if (m["type"] == "blocked") blocked = f.data;
    }
    EXPECT_EQ(blocked, "{\"stream_id\":\"w\",\"type\":\"blocked\"}\n");
    co_await conn->sendText(creditMsg("w", first.size(), kWindow));
    const json echoed = json::parse(co_await conn->nextOfType("ws_data"));
    std::string bytes;
    EXPECT_TRUE(base64Decode(echoed["data"].get<std::string>(), bytes));
    EXPECT_TRUE(bytes == second);
    co_await h.stop();
  });
}

// A pass-through whose local WebSocket stops reading holds its window and
// no more; once it reads again every message arrives, in order, and the
// echoes come back within the server's credit.
TEST(FlowControl, AStalledPassThroughKeepsItsWindowAndResumes) {
  Harness h;
  LocalWsService echo(h.io, {.paused = true});
  h.configure({.localPort = echo.port(), .localHost = "127.0.0.1"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"flow_control"});
    auto conn = co_await welcomed(h, features);
    const std::string upgrade = R"({"type":"ws_upgrade","stream_id":"w","url":"/","credit":true})";
    co_await conn->sendText(upgrade);
    co_await conn->nextOfType("tcp_opened");
    constexpr int kMessages = 512;  // 32 MiB
    const std::string data = b64(std::string(64 * 1024, 'm'));
    int sent = 0;
    uint64_t creditedBack = 0, window = kWindow;
    int quiet = 0;
    for (int round = 0; round < 1000 && quiet < 2 && sent < kMessages; ++round) {
      while (sent < kMessages && (sent + 1) * uint64_t{65536} <= creditedBack + window) {
        const json m = {{"type", "ws_data"}, {"stream_id", "w"}, {"msg_type", 2}, {"data", data}};
        co_await conn->sendText(m.dump());
        ++sent;
      }
      co_await conn->sendText(blockedMsg("w"));
      const Seen seen = co_await drain(*conn);
      for (const auto& c : seen.credits) window = c["window"].get<uint64_t>();
      creditedBack += credited(seen);
      quiet = seen.credits.empty() ? quiet + 1 : 0;
    }
    EXPECT_LT(sent, kMessages) << "the paused WebSocket took everything";
    EXPECT_LE(h.client->queuedStreamBytes(), window + window / 65536 * 64);

    echo.resume();
    // Every message comes back; the server credits the echoes as it takes them.
    int echoed = 0;
    for (int round = 0; round < 5000 && echoed < kMessages; ++round) {
      while (sent < kMessages && (sent + 1) * uint64_t{65536} <= creditedBack + window) {
        const json m = {{"type", "ws_data"}, {"stream_id", "w"}, {"msg_type", 2}, {"data", data}};
        co_await conn->sendText(m.dump());
        ++sent;
      }
      co_await conn->sendText(R"({"type":"ping"})");
      uint64_t took = 0;
      for (;;) {
        const json m = json::parse((co_await conn->nextMessage()).data);
        if (m["type"] == "pong") break;
        if (m["type"] == "credit") {
          window = m["window"].get<uint64_t>();
          creditedBack += m["bytes"].get<uint64_t>();
        }
        if (m["type"] == "ws_data") {
          ++echoed;
          took += 65536;
        }
      }
      if (took) co_await conn->sendText(creditMsg("w", took, kWindow));
    }
    EXPECT_EQ(sent, kMessages);
    EXPECT_EQ(echoed, kMessages);
    EXPECT_EQ(h.client->livePassThroughs(), 1u);
    co_await h.stop();
  }, std::chrono::seconds(90));  // 32 MiB in base64: a sanitizer's build takes its time
}

// A request whose body streams (as the frames of a stream id of its own)
// reaches the local service as it comes, with its length or chunked, and
// byte for byte; the client credits the body as the service takes it, so
// the server never needs more than one window ahead.
TEST(StreamedRequests, BodiesReachTheServiceAsTheyCome) {
  struct Case {
    const char* name;
    bool withLength;
  };
  const Case cases[] = {{"with its length", true}, {"of unknown length", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = randomBytes((3 << 20) + 777, 9);
    Harness h;
    LocalHttpService web(h.io, [](const SeenRequest& r) {
      return CannedResponse{.status = 201, .body = "got " + std::to_string(r.body.size())};
    });
    h.configure({.localPort = web.port(), .localHost = "127.0.0.1"});
    runCo(h.io, [&]() -> asio::awaitable<void> {
      const json features = json::array({"flow_control", "streamed_requests"});
      auto conn = co_await welcomed(h, features);
      json start = {{"type", "request_start"}, {"id", "u"},         {"method", "PUT"}, {"url", "/up"},
                    {"stream_id", "b"},      {"headers", {{"Content-Type", "application/octet-stream"}}}};
      if (c.withLength) start["total_size"] = body.size();
      co_await conn->sendText(start.dump());
      uint64_t sent = 0, back = 0, window = kWindow;
      for (int round = 0; round < 1000 && sent < body.size(); ++round) {
        while (sent < body.size() && sent - back < window) {
          const size_t n = std::min<uint64_t>({262144, body.size() - sent, window - (sent - back)});
          co_await conn->sendBinary(frame("b", std::string_view(body).substr(sent, n)));
          sent += n;
        }
        co_await conn->sendText(blockedMsg("b"));
        const Seen seen = co_await drain(*conn);
        for (const auto& cr : seen.credits) {
          EXPECT_EQ(cr["stream_id"], "b");
          window = cr["window"].get<uint64_t>();
        }
        back += credited(seen);
      }
      EXPECT_EQ(sent, body.size());
      co_await conn->sendText(R"({"type":"request_end","id":"u"})");
      const json answer = json::parse(co_await conn->nextOfType("response"));
      EXPECT_EQ(answer["status_code"], 201);
      EXPECT_EQ(web.requests().size(), 1u);
      if (web.requests().size() == 1) {
        const SeenRequest& seenReq = web.requests()[0];
        EXPECT_EQ(seenReq.method, "PUT");
        EXPECT_TRUE(seenReq.body == body);
        EXPECT_EQ(seenReq.header("Content-Length"), c.withLength ? std::to_string(body.size()) : "");
        EXPECT_EQ(seenReq.header("Transfer-Encoding"), c.withLength ? "" : "chunked");
      }
      co_await h.stop();
    });
  }
}

// A body that cannot be taken fails its request with a 502 that says why;
// the channel and other requests go on.
TEST(StreamedRequests, AFaultyBodyFailsItsRequestAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    const char* error;
  };
  const std::string start =
      R"({"type":"request_start","id":"u","method":"POST","url":"/up","stream_id":"b","total_size":4})";
  const std::string end = R"({"type":"request_end","id":"u"})";
  const Case cases[] = {
      {"shorter than its length", {start, frame("b", "hi"), end}, "shorter than its Content-Length 4"},
      {"longer than its length", {start, frame("b", "hello"), end}, "longer than its Content-Length 4"},
      {"no stream id for its body",
       {R"({"type":"request_start","id":"u","method":"POST","url":"/up","total_size":4})", end},
       "读取请求体失败: no stream id for the body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    LocalHttpService web(h.io, [](const SeenRequest&) { return CannedResponse{.body = "ok"}; });
    h.configure({.localPort = web.port(), .localHost = "127.0.0.1"});
    runCo(h.io, [&]() -> asio::awaitable<void> {
      const json features = json::array({"flow_control", "streamed_requests"});
      auto conn = co_await welcomed(h, features);
      for (const auto& m : c.messages) {
        if (m.starts_with("{"))
          co_await conn->sendText(m);
        else
          co_await conn->sendBinary(m);
      }
      const json answer = json::parse(co_await conn->nextOfType("response"));
      EXPECT_EQ(answer["id"], "u");
      EXPECT_EQ(answer["status_code"], 502);
      std::string error;
      EXPECT_TRUE(base64Decode(answer["body"].get<std::string>(), error));
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      co_await h.out.waitFor("[代理错误]");
      // Later frames for its body are dropped; another request is served.
      co_await conn->sendBinary(frame("b", "hi"));
      co_await conn->sendText(R"({"type":"request","id":"r2","method":"GET","url":"/"})");
      const json next = json::parse(co_await conn->nextOfType("response"));
      EXPECT_EQ(next["id"], "r2");
      EXPECT_EQ(next["status_code"], 200);
      co_await h.stop();
    });
  }
}

}  // namespace
}  // namespace ferrowyn::testing
