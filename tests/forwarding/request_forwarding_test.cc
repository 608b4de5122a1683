// Forwarding of visitors' HTTP requests to a loopback HTTP service.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdio>
#include <random>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"
#include "forwarding/rewrite.h"
#include "support/client_harness.h"
#include "support/local_http_service.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::json;

// One answer as the server reassembles it.
struct Answer {
  std::vector<std::string> types;  // the message types, in order
  int status = 0;
  json headers;
  std::string body;
  bool hasBodyMember = false;
  std::vector<std::pair<size_t, size_t>> chunks;  // offset, bytes
  size_t totalSize = 0;
};

asio::awaitable<Answer> nextAnswer(ServerConnection& conn) {
  Answer a;
  for (;;) {
    Frame f = co_await conn.nextMessage();
    EXPECT_FALSE(f.binary);
    const json m = json::parse(f.data);
    const std::string type = m.value("type", "");
    if (type == "pong") continue;
    a.types.push_back(type);
    if (type == "response") {
      a.status = m["status_code"];
      a.headers = m["headers"];
      a.hasBodyMember = m.contains("body");
      if (a.hasBodyMember) {
        EXPECT_TRUE(base64Decode(m["body"].get<std::string>(), a.body));
      }
      co_return a;
    }
    if (type == "response_start") {
      a.status = m["status_code"];
      a.headers = m["headers"];
      a.totalSize = m["total_size"];
    } else if (type == "response_chunk") {
      std::string bytes;
      EXPECT_TRUE(base64Decode(m["chunk_b64"].get<std::string>(), bytes));
      const size_t offset = m["offset"];
      EXPECT_EQ(offset, a.body.size());
      a.chunks.emplace_back(offset, bytes.size());
      a.body += bytes;
    } else if (type == "response_end") {
      co_return a;
    } else {
      throw std::runtime_error("unexpected message " + f.data);
    }
  }
}

std::string request(json fields) {
  fields["type"] = "request";
  return fields.dump();
}

// (Requests are built outside co_await expressions: g++ 12 cannot keep a
// braced initializer list alive across a suspension point.)
std::string requestText(std::string_view fields) { return request(json::parse(fields)); }

class Forwarding : public ::testing::Test {
 protected:
  // A client whose local service is `service`, connected and welcomed with
  // the tunnel code "abc".
  asio::awaitable<std::shared_ptr<ServerConnection>> connect(std::string code = "abc") {
    h.start();
    auto conn = co_await h.server.nextConnection();
    const json welcome = {{"type", "connected"}, {"tunnel_code", code}, {"public_url", "u"}};
    co_await conn->sendText(welcome.dump());
    co_await conn->nextOfType("client_info");
    co_return conn;
  }

  Harness h;
  CannedResponse next;  // what the service answers
  LocalHttpService service{h.io, [this](const SeenRequest&) { return next; }};
  void SetUp() override { h.configure({.localPort = service.port(), .localHost = "127.0.0.1"}); }
};

TEST_F(Forwarding, RequestReachesTheServiceAsSent) {
  next = {201, {{"X-Reply", "1"}, {"Connection", "keep-alive"}}, "created"};
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    const std::string post = request({{"id", "r1"},
                                     {"method", "POST"},
                                     {"url", "/items?x=1&y=%20"},
                                     {"body", base64Encode("payload")},
                                     {"routing_mode", "direct"},
                                     {"headers",
                                      {{"content-type", "text/plain"},
                                       {"HOST", "visitor.example"},
                                       {"Connection", "close"},
                                       {"transfer-ENCODING", "chunked"},
                                       {"x-number", 5},
                                       {"x-list", json::array({"a"})},
                                       {"x-custom-HEADER", "v"}}}});
    co_await conn->sendText(post);
    const Answer a = co_await nextAnswer(*conn);
    EXPECT_EQ(a.types, std::vector<std::string>{"response"});
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "created");
    EXPECT_EQ(a.headers, (json{{"X-Reply", "1"}, {"Content-Length", "7"}}));  // "Connection" dropped
    const SeenRequest& seen = service.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/items?x=1&y=%20");
    EXPECT_EQ(seen.body, "payload");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(seen.header("Content-Type"), "text/plain");
    EXPECT_EQ(seen.header("Content-Length"), "7");
    EXPECT_EQ(seen.header("X-Custom-Header"), "v");
    EXPECT_FALSE(seen.has("X-Number"));
    EXPECT_FALSE(seen.has("X-List"));
    EXPECT_FALSE(seen.has("Transfer-Encoding"));
    EXPECT_NE(seen.header("Connection"), "close");

    // No id, no method: a GET, answered with an empty id; the connection is reused.
    co_await conn->sendText(requestText(R"({"url":"/"})"));
    const Answer b = co_await nextAnswer(*conn);
    EXPECT_EQ(b.status, 201);
    EXPECT_EQ(service.requests().at(1).method, "GET");
    EXPECT_EQ(service.connections(), 1);
    co_await h.stop();
  });
}

// A form posted from the tunnel's own page: the service sees its own origin,
// as it sees its own Host; a cross-site post keeps its Origin.
TEST_F(Forwarding, OriginAndRefererOfTheTunnelsPagesNameTheService) {
  struct Case {
    json headers;       // the visitor's
    std::string mode;
    std::optional<std::string> origin, referer;  // what the service sees; nothing: absent
  };
  const std::string local = "http://127.0.0.1:" + std::to_string(service.port());
  const std::vector<Case> cases = {
      {{{"Host", "t.example.com"}, {"Origin", "https://t.example.com"}, {"Referer", "https://t.example.com/abc/login?next=/"}},
       "relay", local, local + "/login?next=/"},
      {{{"Host", "t.example.com"}, {"Origin", "https://t.example.com"}, {"Referer", "https://t.example.com/abc/login"}},
       "direct", local, local + "/abc/login"},
      {{{"Host", "t.example.com"}, {"Origin", "https://evil.example"}, {"Referer", "https://evil.example/abc/x"}},
       "relay", "https://evil.example", "https://evil.example/abc/x"},
      {{{"Host", "t.example.com"}}, "relay", std::nullopt, std::nullopt},
  };
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.headers.dump() + " " + c.mode);
      const std::string post = request({{"id", "o"}, {"method", "POST"}, {"url", "/login"}, {"routing_mode", c.mode},
                                        {"headers", c.headers}});
      co_await conn->sendText(post);
      EXPECT_EQ((co_await nextAnswer(*conn)).status, 200);
      const SeenRequest& seen = service.requests().at(i);
      EXPECT_EQ(seen.has("Origin") ? std::optional(seen.header("Origin")) : std::nullopt, c.origin);
      EXPECT_EQ(seen.has("Referer") ? std::optional(seen.header("Referer")) : std::nullopt, c.referer);
    }
    co_await h.stop();
  });
}

TEST_F(Forwarding, BodySizesPickTheWholeOrChunkedForm) {
  struct Case {
    size_t size;
    std::vector<std::string> types;
    std::vector<std::pair<size_t, size_t>> chunks;
  };
  const std::vector<Case> cases = {
      {0, {"response"}, {}},
      {65536, {"response"}, {}},
      {65537, {"response_start", "response_chunk", "response_end"}, {{0, 65537}}},
      {131073, {"response_start", "response_chunk", "response_chunk", "response_end"}, {{0, 131072}, {131072, 1}}},
  };
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      std::string body(c.size, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
      next = {200, {{"Content-Type", "application/octet-stream"}}, body};
      co_await conn->sendText(requestText(R"({"id":"big","url":"/blob"})"));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.types, c.types);
      EXPECT_EQ(a.chunks, c.chunks);
      EXPECT_TRUE(a.body == body);
      EXPECT_EQ(a.hasBodyMember, c.size > 0 && c.size <= 65536);
      if (c.size > 65536) {
        EXPECT_EQ(a.totalSize, c.size);
      }
    }
    co_await h.stop();
  });
}

// A long body of known length goes on as it arrives: a service that stops
// halfway has already had its first chunk forwarded when the error follows
// under the same id.
TEST_F(Forwarding, LongBodiesStreamAsTheyArrive) {
  h.client->httpSettings.exchangeLimit = milliseconds(300);
  using B = CannedResponse::Behaviour;
  struct Case {
    B behaviour;
    std::string type;  // Content-Type of the answer, in relay mode
    std::vector<std::string> types;
    std::vector<std::pair<size_t, size_t>> chunks;
    std::string errorPrefix;
  };
  const std::vector<Case> cases = {
      {B::normal, "application/octet-stream",
       {"response_start", "response_chunk", "response_chunk", "response_chunk", "response_chunk", "response_end"},
       {{0, 131072}, {131072, 131072}, {262144, 131072}, {393216, 6784}}, ""},
      {B::closeInBody, "application/octet-stream", {"response_start", "response_chunk", "response"}, {{0, 131072}}, "读取响应失败: "},
      {B::hangInBody, "image/png", {"response_start", "response_chunk", "response"}, {{0, 131072}}, "读取响应失败: timeout"},
      // A page is rewritten whole: nothing goes out before the failure.
      {B::closeInBody, "text/html", {"response"}, {}, "读取响应失败: "},
  };
  std::string body(400000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 7);
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type + " " + std::to_string(static_cast<int>(c.behaviour)));
      next = {200, {{"Content-Type", c.type}, {"Set-Cookie", "s=1; Path=/"}}, body, c.behaviour};
      co_await conn->sendText(requestText(R"({"id":"s","url":"/blob","routing_mode":"relay"})"));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.types, c.types);
      EXPECT_EQ(a.chunks, c.chunks);
      if (c.errorPrefix.empty()) {
        EXPECT_EQ(a.totalSize, body.size());
        EXPECT_TRUE(a.body == body);
        EXPECT_EQ(a.headers["Content-Length"], "400000");
        EXPECT_EQ(a.headers["Set-Cookie"], "s=1; Path=/abc/");  // headers are still adapted to the prefix
      } else {
        EXPECT_EQ(a.status, 502);
        const std::string error = json::parse(a.body).at("error");  // the error response's body
        EXPECT_TRUE(error.starts_with(c.errorPrefix)) << error;
        co_await h.out.waitFor("  [代理错误] " + error + "\n");
      }
    }
    co_await h.stop();
  });
}

TEST_F(Forwarding, RelayModeRewritesForThePrefix) {
  const std::string page = R"(<a href="/next">n</a>)";
  const std::string doc = "<!DOCTYPE html><title>t</title>" + page;
  const std::string worker = "'use strict';\nfetch('/w');";
  struct Case {
    json request;
    CannedResponse response;
    std::string body;  // expected
    json headers;      // expected
  };
  // A rewritten page, checked by what it must hold: `page` with the prefix,
  // the script (`scripts` times) and how it varies.
  struct Page {
    json request;
    CannedResponse response;
    int scripts;
    std::string vary;
  };
  const json document = {{"Sec-Fetch-Dest", "document"}};
  const json fromScript = {{"sec-fetch-dest", "empty"}};
  const std::vector<Page> pages = {
      // Absent routing mode counts as relay: rewritten, Content-Length gone.
      // What the browser asked for decides whether it is a document...
      {{{"url", "/"}, {"headers", document}}, {200, {{"Content-Type", "TEXT/HTML; charset=utf-8"}}, page}, 1,
       "Sec-Fetch-Dest"},
      {{{"url", "/"}, {"headers", {{"Sec-Fetch-Dest", "iframe"}}}}, {200, {{"Content-Type", "text/html"}}, page}, 1,
       "Sec-Fetch-Dest"},
      {{{"url", "/"}, {"headers", fromScript}}, {200, {{"Content-Type", "text/html"}}, doc}, 0, "Sec-Fetch-Dest"},
      // ...and without it, the body.
      {{{"url", "/"}}, {200, {{"Content-Type", "text/html"}}, page}, 0, "Sec-Fetch-Dest"},
      {{{"url", "/"}}, {200, {{"Content-Type", "text/html"}, {"Vary", "Accept-Encoding"}}, doc}, 1,
       "Accept-Encoding, Sec-Fetch-Dest"},
      {{{"url", "/"}, {"headers", document}}, {200, {{"Content-Type", "text/html"}, {"Vary", "*"}}, doc}, 1, "*"},
  };
  const std::vector<Case> cases = {
      {{{"url", "/"}, {"routing_mode", "Relay"}}, {200, {{"Content-Type", "text/html"}}, page}, page,
       {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(page.size())}}},
      {{{"url", "/"}}, {200, {{"Content-Type", "application/json"}}, R"({"u":"/x"})"}, R"({"u":"/x"})",
       {{"Content-Type", "application/json"}, {"Content-Length", "10"}}},
      // A script gets the worker prelude only when it starts a worker.
      {{{"url", "/w.js"}, {"headers", {{"Sec-Fetch-Dest", "worker"}}}},
       {200, {{"Content-Type", "text/javascript"}}, worker},
       rewriteWorkerJS(worker, "/abc"), {{"Content-Type", "text/javascript"}, {"Vary", "Sec-Fetch-Dest"}}},
      {{{"url", "/w.js"}, {"headers", {{"Sec-Fetch-Dest", "script"}}}},
       {200, {{"Content-Type", "text/javascript"}}, worker},
       "'use strict';\nfetch('/abc/w');", {{"Content-Type", "text/javascript"}, {"Vary", "Sec-Fetch-Dest"}}},
      {{{"url", "/sw.js"}},
       {200, {{"Content-Type", "application/json"}, {"Service-Worker-Allowed", "/"}}, ""}, "",
       {{"Content-Type", "application/json"}, {"Service-Worker-Allowed", "/abc/"}, {"Content-Length", "0"}}},
      {{{"url", "/"}}, {302, {{"Location", "/login"}}, ""}, "", {{"Location", "/abc/login"}, {"Content-Length", "0"}}},
      {{{"url", "/"}}, {302, {{"Location", "http://other.example/login"}}, ""}, "",
       {{"Location", "http://other.example/login"}, {"Content-Length", "0"}}},
      {{{"url", "/"}}, {200, {{"Location", "/login"}}, ""}, "", {{"Location", "/login"}, {"Content-Length", "0"}}},
      {{{"url", "/"}, {"routing_mode", "direct"}}, {200, {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}}, ""},
       "", {{"Set-Cookie", "a=1; Path=/, b=2"}, {"Content-Length", "0"}}},
  };
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    for (const auto& c : pages) {
      SCOPED_TRACE(c.request.dump());
      next = c.response;
      json r = c.request;
      r["id"] = "x";
      co_await conn->sendText(request(r));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_NE(a.body.find(R"(<a href="/abc/next">)"), std::string::npos) << a.body;
      int scripts = 0;
      for (size_t at = 0; (at = a.body.find("<script", at)) != std::string::npos; ++at) ++scripts;
      EXPECT_EQ(scripts, c.scripts);
      EXPECT_FALSE(a.headers.contains("Content-Length"));
      EXPECT_EQ(a.headers.value("Vary", ""), c.vary);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request.dump());
      next = c.response;
      json r = c.request;
      r["id"] = "x";
      co_await conn->sendText(request(r));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.headers, c.headers);
    }
    co_await h.stop();
  });
}

// Large bodies are parsed, decoded and rewritten on worker threads: what
// comes out must be what the same work gives in place, for an upload, a
// page, and a page the service compresses.
TEST_F(Forwarding, LargeBodiesComeBackFromTheWorkersIntact) {
  std::string page = "<html><head><link href=\"/site.css\" rel=\"stylesheet\"></head><body>\n";
  for (int i = 0; page.size() < 700 * 1024; ++i)
    page += "<p><a href=\"/item/" + std::to_string(i) + "\">item</a> <img src=\"/img/" + std::to_string(i) +
            ".png\"> <form action=\"/buy\"></form></p>\n";
  page += "</body></html>";
  const std::string rewritten = rewriteHTML(page, prefixForTunnelCode("abc"));
  std::string upload(600 * 1024 + 3, '\0');  // the service takes bodies up to 1 MiB
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 37 + i / 251);
  struct Case {
    std::string name;
    json request;
    bool gzip;  // the service compresses its answer
  };
  const std::vector<Case> cases = {
      {"an upload, answered with a page", {{"method", "POST"}, {"url", "/up"}, {"body", base64Encode(upload)}}, false},
      {"a compressed page", {{"url", "/"}}, true},
  };
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      next = {200, {{"Content-Type", "text/html"}}, page, CannedResponse::Behaviour::normal, c.gzip};
      json r = c.request;
      r["id"] = c.name;
      co_await conn->sendText(request(r));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.status, 200);
      EXPECT_TRUE(a.body == rewritten) << a.body.size() << " bytes, " << rewritten.size() << " expected";
      EXPECT_FALSE(a.headers.contains("Content-Encoding"));
      if (c.request.contains("body")) {
        EXPECT_TRUE(service.requests().back().body == upload);
      }
    }
    co_await h.stop();
  });
}

// A started client, connected and welcomed with the tunnel code "abc" and
// `features` (null: a welcome that announces nothing).
asio::awaitable<std::shared_ptr<ServerConnection>> welcomed(Harness& h, json features) {
  h.start();
  auto conn = co_await h.server.nextConnection();
  json welcome = {{"type", "connected"}, {"tunnel_code", "abc"}, {"public_url", "u"}};
  if (!features.is_null()) welcome["features"] = features;
  co_await conn->sendText(welcome.dump());
  co_await conn->nextOfType("client_info");
  co_return conn;
}

// A login that sets a CSRF token and deletes the old session: with a server
// that announces nothing the values go joined (every cookie's path adapted);
// with one that takes header lists, one text per value.
TEST(ForwardingHeaderLists, RepeatedHeadersJoinedOrAsLists) {
  const CannedResponse login{200,
                             {{"Set-Cookie", "csrf=t; Path=/; SameSite=Lax"},
                              {"Set-Cookie", "sid=; Max-Age=0; Path=/"},
                              {"Vary", "Accept"},
                              {"Vary", "Cookie"},
                              {"Content-Type", "application/json"}},
                             "{}"};
  const CannedResponse one{200, {{"Set-Cookie", "a=1; Path=/"}}, ""};
  const std::string big(70'000, 'x');  // the chunked form carries the same headers
  const CannedResponse longOne{200, {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; Path=/x"}}, big};
  struct Case {
    json features;  // announced in the welcome
    std::string mode;
    CannedResponse response;
    json headers;  // expected
  };
  const std::vector<Case> cases = {
      {nullptr, "relay", login,
       {{"Set-Cookie", "csrf=t; Path=/abc/; SameSite=Lax, sid=; Max-Age=0; Path=/abc/"},
        {"Vary", "Accept, Cookie"},
        {"Content-Type", "application/json"},
        {"Content-Length", "2"}}},
      {json::array({"header_lists"}), "relay", login,
       {{"Set-Cookie", {"csrf=t; Path=/abc/; SameSite=Lax", "sid=; Max-Age=0; Path=/abc/"}},
        {"Vary", {"Accept", "Cookie"}},
        {"Content-Type", "application/json"},
        {"Content-Length", "2"}}},
      {json::array({"header_lists"}), "direct", login,
       {{"Set-Cookie", {"csrf=t; Path=/; SameSite=Lax", "sid=; Max-Age=0; Path=/"}},
        {"Vary", {"Accept", "Cookie"}},
        {"Content-Type", "application/json"},
        {"Content-Length", "2"}}},
      // Names a server may announce that the client does not know change nothing.
      {json::array({"something_else", 7}), "relay", login,
       {{"Set-Cookie", "csrf=t; Path=/abc/; SameSite=Lax, sid=; Max-Age=0; Path=/abc/"},
        {"Vary", "Accept, Cookie"},
        {"Content-Type", "application/json"},
        {"Content-Length", "2"}}},
      {json::array({"header_lists"}), "relay", one, {{"Set-Cookie", "a=1; Path=/abc/"}, {"Content-Length", "0"}}},
      {json::array({"header_lists"}), "relay", longOne,
       {{"Set-Cookie", {"a=1; Path=/abc/", "b=2; Path=/abc/x"}}, {"Content-Length", std::to_string(big.size())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features.dump() + " " + c.mode + " " + c.headers.dump());
    Harness h;
    LocalHttpService service{h.io, [&](const SeenRequest&) { return c.response; }};
    h.configure({.localPort = service.port(), .localHost = "127.0.0.1"});
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await welcomed(h, c.features);
      const std::string req = request({{"id", "c"}, {"url", "/login"}, {"routing_mode", c.mode}});
      co_await conn->sendText(req);
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.headers, c.headers);
      EXPECT_EQ(a.body, c.response.body);
      co_await h.stop();
    });
  }
}

TEST_F(Forwarding, NoTunnelCodeNoRewriting) {
  next = {200, {{"Content-Type", "text/html"}}, R"(<a href="/next">n</a>)"};
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect("");
    co_await conn->sendText(requestText(R"({"id":"x","url":"/"})"));
    EXPECT_EQ((co_await nextAnswer(*conn)).body, next.body);
    co_await h.stop();
  });
}

TEST_F(Forwarding, CompressedBodies) {
  const std::string page = R"(<img src="/logo.png">)";
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    // The client asks for gzip itself and hands the body on decoded.
    next = {200, {{"Content-Type", "text/plain"}}, "plain words", CannedResponse::Behaviour::normal, true};
    co_await conn->sendText(requestText(R"({"id":"1","url":"/"})"));
    Answer a = co_await nextAnswer(*conn);
    EXPECT_EQ(service.requests().back().header("Accept-Encoding"), "gzip");
    EXPECT_EQ(a.body, "plain words");
    EXPECT_EQ(a.headers, (json{{"Content-Type", "text/plain"}}));
    // The visitor asked for gzip: the body passes compressed...
    co_await conn->sendText(requestText(R"({"id":"2","url":"/","routing_mode":"direct","headers":{"Accept-Encoding":"gzip"}})"));
    a = co_await nextAnswer(*conn);
    EXPECT_EQ(a.body, gzipBytes("plain words"));
    EXPECT_EQ(a.headers["Content-Encoding"], "gzip");
    // ...unless the page is rewritten: then it is decoded first and goes out plain.
    next = {200, {{"Content-Type", "text/html"}}, page, CannedResponse::Behaviour::normal, true};
    co_await conn->sendText(requestText(R"({"id":"3","url":"/","headers":{"Accept-Encoding":"gzip, br"}})"));
    a = co_await nextAnswer(*conn);
    EXPECT_NE(a.body.find(R"(<img src="/abc/logo.png">)"), std::string::npos) << a.body;
    EXPECT_FALSE(a.headers.contains("Content-Encoding"));
    EXPECT_FALSE(a.headers.contains("Content-Length"));
    // An encoding that cannot be decoded passes unrewritten, still labelled.
    next = {200, {{"Content-Type", "text/html"}, {"Content-Encoding", "br"}}, "\x0b\x02\x80<p>"};
    co_await conn->sendText(requestText(R"({"id":"4","url":"/","headers":{"Accept-Encoding":"br"}})"));
    a = co_await nextAnswer(*conn);
    EXPECT_EQ(a.body, next.body);
    EXPECT_EQ(a.headers["Content-Encoding"], "br");
    co_await h.stop();
  });
}

// A small compressed body may decode to gigabytes (here 8 MiB of one letter,
// about 8 KiB gzipped, as the service sends it): its decoded size counts
// against the limit of one answer and the budget of all the answers held in
// memory, and one that does not fit gets the 502 of any failed read.
TEST(ForwardingLimits, DecodedBodiesCountAgainstTheLimits) {
  struct Case {
    std::string name;
    uint64_t bodyLimit, budget;
    std::string request;  // the visitor's
    std::string contentType;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"decoded by the client for itself", 1 << 20, 64 << 20, R"({"id":"1","url":"/"})", "text/plain",
       "读取响应失败: gzip: body limit exceeded"},
      {"decoded for rewriting", 1 << 20, 64 << 20, R"({"id":"2","url":"/","headers":{"Accept-Encoding":"gzip"}})",
       "text/html", "读取响应失败: gzip: decoded body larger than 1048576 bytes"},
      {"beyond the budget", uint64_t{1} << 30, 1 << 20, R"({"id":"3","url":"/"})", "text/plain",
       "读取响应失败: " + budgetSpentText(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    LocalHttpService service{h.io, [&](const SeenRequest&) {
                               return CannedResponse{200, {{"Content-Type", c.contentType}}, std::string(8 << 20, 'a'),
                                                     CannedResponse::Behaviour::normal, true};
                             }};
    h.configure({.localPort = service.port(), .localHost = "127.0.0.1"});
    h.client->httpSettings.bodyLimit = c.bodyLimit;
    h.client->httpSettings.bufferedBudget = c.budget;
    runCo(h.io, [&]() -> asio::awaitable<void> {
      h.start();
      auto conn = co_await h.server.nextConnection();
      const json welcome = {{"type", "connected"}, {"tunnel_code", "abc"}, {"public_url", "u"}};
      co_await conn->sendText(welcome.dump());
      co_await conn->nextOfType("client_info");
      co_await conn->sendText(requestText(c.request));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(json::parse(a.body).value("error", ""), c.error);
      co_await h.stop();
    });
  }
}

TEST_F(Forwarding, FailuresAnswer502WithTheError) {
  h.client->httpSettings.exchangeLimit = milliseconds(300);
  using B = CannedResponse::Behaviour;
  struct Case {
    json request;
    B behaviour;
    std::string errorPrefix;  // the error text begins with it
  };
  const std::vector<Case> cases = {
      {{{"id", "b"}, {"url", "/"}, {"body", "not*base64"}}, B::normal, "base64 解码失败: illegal base64 data at input byte 3"},
      {{{"id", "m"}, {"url", "/"}, {"method", "GE T"}}, B::normal, "创建请求失败: "},
      {{{"id", "u"}, {"url", "@evil.example/"}}, B::normal, "创建请求失败: "},
      {{{"id", "p"}, {"url", ":9999/"}}, B::normal, "创建请求失败: "},
      {{{"id", "s"}, {"url", "/a\r\nX-Injected: 1"}}, B::normal, "创建请求失败: "},
      {{{"id", "h"}, {"url", "/"}, {"headers", {{"X-Evil", "a\r\nX-Injected: 1"}}}}, B::normal, "创建请求失败: "},
      {{{"url", "/"}, {"method", "BAD METHOD"}}, B::normal, "创建请求失败: "},  // no id: answered as "unknown"
      {{{"id", "g"}, {"url", "/"}}, B::garbage, "请求本地服务失败: "},
      {{{"id", "t"}, {"url", "/"}}, B::hang, "请求本地服务失败: timeout"},
      {{{"id", "c"}, {"url", "/"}}, B::closeInBody, "读取响应失败: "},
      {{{"id", "w"}, {"url", "/"}}, B::hangInBody, "读取响应失败: timeout"},
  };
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    co_await h.out.waitFor("[OK] 代理网址: u\n");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request.dump());
      next = {200, {{"Content-Type", "text/plain"}}, std::string(1000, 'x'), c.behaviour};
      const size_t before = service.requests().size();
      co_await conn->sendText(request(c.request));
      const Answer a = co_await nextAnswer(*conn);
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.headers, (json{{"Content-Type", "application/json"}}));
      const json body = json::parse(a.body);
      const std::string error = body.at("error");
      EXPECT_EQ(body.size(), 1u);
      EXPECT_TRUE(error.starts_with(c.errorPrefix)) << error;
      const std::string line = co_await h.out.waitFor("\n");
      EXPECT_EQ(line, "  [代理错误] " + error + "\n");
      if (c.errorPrefix.starts_with("创建") || c.errorPrefix.starts_with("base64")) {
        EXPECT_EQ(service.requests().size(), before);  // nothing reached the service
      }
    }
    co_await h.stop();
  });
}

TEST(ForwardingNoService, ConnectionRefusedAndTheUnknownId) {
  Harness h;
  int deadPort;
  {
    asio::ip::tcp::acceptor a(h.io, {asio::ip::make_address("127.0.0.1"), 0});
    deadPort = a.local_endpoint().port();
  }
  h.configure({.localPort = deadPort, .localHost = "127.0.0.1"});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(requestText(R"({"url":"/"})"));
    const json m = json::parse(co_await conn->nextOfType("response"));
    EXPECT_EQ(m["id"], "unknown");
    EXPECT_EQ(m["status_code"], 502);
    std::string body;
    EXPECT_TRUE(base64Decode(m["body"].get<std::string>(), body));
    const std::string expected = "请求本地服务失败: dial tcp 127.0.0.1:" + std::to_string(deadPort) + ": Connection refused";
    const json expectedBody = {{"error", expected}};
    EXPECT_EQ(body, expectedBody.dump());
    co_await h.out.waitFor("  [代理错误] " + expected + "\n");
    co_await h.stop();
  });
}

}  // namespace
}  // namespace ferrowyn::testing

namespace ferrowyn::testing {
namespace {

// An answer of unknown length, as a local service streams it: the head,
// then each piece when the test says so.
struct StreamingService {
  explicit StreamingService(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

  asio::awaitable<void> acceptAndAnswerHead() {
    socket.emplace(co_await acceptor.async_accept(asio::use_awaitable));
    asio::streambuf request;
    co_await asio::async_read_until(*socket, request, "\r\n\r\n", asio::use_awaitable);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(*socket, asio::buffer(head), asio::use_awaitable);
  }
  asio::awaitable<void> send(const std::string& piece) {
    std::array<char, 16> size{};
    std::snprintf(size.data(), size.size(), "%zx\r\n", piece.size());
    const std::string chunk = size.data() + piece + "\r\n";
    co_await asio::async_write(*socket, asio::buffer(chunk), asio::use_awaitable);
  }
  asio::awaitable<void> end() {
    co_await asio::async_write(*socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
  }

  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ip::tcp::socket> socket;
};

asio::awaitable<json> nextJSON(ServerConnection& conn) {
  for (;;) {
    const json m = json::parse((co_await conn.nextMessage()).data);
    if (m.value("type", "") != "pong") co_return m;
  }
}

std::string event(int n) { return "data: " + std::to_string(n) + "\n\n"; }

// With a server that takes streamed answers, each event reaches the server
// before the service sends the next one (a buffering path could never pass),
// and "request_cancel" ends the exchange with the service.
TEST(ForwardingStreamed, EventsArriveOneByOneUntilTheVisitorLeaves) {
  Harness h;
  StreamingService service(h.io);
  h.configure({.localPort = service.acceptor.local_endpoint().port(), .localHost = "127.0.0.1"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"streamed_responses"});
    auto conn = co_await welcomed(h, features);
    const std::string sse = requestText(R"({"id":"sse","url":"/events"})");
    co_await conn->sendText(sse);
    co_await service.acceptAndAnswerHead();

    const json start = co_await nextJSON(*conn);
    EXPECT_EQ(start["type"], "response_start");
    EXPECT_EQ(start["id"], "sse");
    EXPECT_FALSE(start.contains("total_size"));
    EXPECT_EQ(start["headers"]["Content-Type"], "text/event-stream");
    size_t offset = 0;
    for (int n = 0; n < 5; ++n) {
      co_await service.send(event(n));
      const json chunk = co_await nextJSON(*conn);
      EXPECT_EQ(chunk["type"], "response_chunk");
      EXPECT_EQ(chunk["offset"], offset);
      std::string bytes;
      EXPECT_TRUE(base64Decode(chunk["chunk_b64"].get<std::string>(), bytes));
      EXPECT_EQ(bytes, event(n));
      offset += bytes.size();
    }

    const json cancel = {{"type", "request_cancel"}, {"id", "sse"}};
    co_await conn->sendText(cancel.dump());
    std::array<char, 64> buf;  // (no C array: g++ 12 cannot keep one in a coroutine frame)
    auto [ec, n] = co_await service.socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof) << "the service's connection ends";
    // Nothing more for the request: no "response_end", no 502.
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u);
    co_await h.stop();
  });
}

// A visitor who leaves while its answer's chunks are being written to a
// server that is slow to read: the chunk being written goes out whole (a
// cut frame would break the channel for every visitor), nothing more is sent
// for the request, and the channel goes on on the same connection.
TEST(ForwardingStreamed, AVisitorLeavingMidChunkNeverCutsTheChannel) {
  Harness h;
  StreamingService service(h.io);
  h.configure({.localPort = service.acceptor.local_endpoint().port(), .localHost = "127.0.0.1"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const json features = json::array({"streamed_responses"});
    auto conn = co_await welcomed(h, features);
    const std::string download = requestText(R"({"id":"big","url":"/download"})");
    co_await conn->sendText(download);
    co_await service.acceptAndAnswerHead();
    EXPECT_EQ((co_await nextJSON(*conn))["type"], "response_start");

    // The service pushes far more than the connections' buffers hold while
    // the server reads nothing: the client's chunk writes stall mid-message.
    conn->holdReads(true);
    Notifier progress(h.io.get_executor());
    int pieces = 0;
    bool serviceDone = false;
    asio::co_spawn(
        h.io,
        [&]() -> asio::awaitable<void> {
          // Bytes that do not compress: the channel may deflate its messages.
          std::string piece(1 << 20, '\0');
          std::mt19937 bits(7);
          for (char& c : piece) c = static_cast<char>(bits());
          try {
            for (int i = 0; i < 64; ++i) {
              co_await service.send(piece);
              ++pieces;
              progress.notify();
            }
          } catch (const std::exception&) {
            // The client closed the exchange's connection.
          }
          serviceDone = true;
          progress.notify();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    const auto deadline = Clock::now() + 10s;
    while (pieces < 4 && Clock::now() < deadline) co_await progress.wait(deadline);
    EXPECT_GE(pieces, 4) << "the answer flows";

    co_await conn->sendText(R"({"type":"request_cancel","id":"big"})");
    // The exchange ends: the client closes its connection to the service.
    while (!serviceDone && Clock::now() < deadline) co_await progress.wait(deadline);
    EXPECT_TRUE(serviceDone) << "the service's connection ends";
    EXPECT_LT(pieces, 64);

    // Everything the server then reads is whole messages of the same
    // connection, up to the answer of a ping sent after the cancellation.
    co_await conn->sendText(R"({"type":"ping"})");
    conn->holdReads(false);
    int chunks = 0;
    for (int n = 0; n < 200; ++n) {
      const Frame f = co_await conn->nextMessage(10s);
      const json m = json::parse(f.data);  // a cut frame would not parse
      if (m["type"] == "pong") break;
      EXPECT_EQ(m["type"], "response_chunk");
      ++chunks;
    }
    EXPECT_GT(chunks, 0);
    EXPECT_EQ(h.server.accepted(), 1) << "no second connection";
    EXPECT_FALSE(conn->ended());
    co_await h.stop();
  });
}

// A server that announces nothing gets such an answer whole, at its end.
TEST(ForwardingStreamed, WithoutTheFeatureTheAnswerComesWhole) {
  Harness h;
  StreamingService service(h.io);
  h.configure({.localPort = service.acceptor.local_endpoint().port(), .localHost = "127.0.0.1"});
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await welcomed(h, nullptr);
    // A "request_cancel" from a server that announced nothing is ignored.
    const std::string sse = requestText(R"({"id":"sse","url":"/events"})");
    co_await conn->sendText(sse);
    co_await service.acceptAndAnswerHead();
    for (int n = 0; n < 3; ++n) co_await service.send(event(n));
    co_await conn->sendText(R"({"type":"request_cancel","id":"sse"})");
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u) << "nothing before the end of the answer";
    co_await service.end();
    const Answer a = co_await nextAnswer(*conn);
    EXPECT_EQ(a.types, std::vector<std::string>{"response"});
    EXPECT_EQ(a.body, event(0) + event(1) + event(2));
    co_await h.stop();
  });
}

}  // namespace
}  // namespace ferrowyn::testing
