// The inspector: the recorder's bounds and counts, and its HTTP server on
// loopback (access, metrics, the live feed, replays).
#include "inspect/inspector.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/co_test.h"
#include "support/local_http_service.h"

namespace ferrowyn::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using inspect::Exchange;
using inspect::Recorder;
using inspect::Stream;
using Json = nlohmann::json;

// ---- the recorder ----

uint64_t record(Recorder& r, int status, std::string_view error = "", std::string body = "",
                std::string target = "/") {
  // The request body is handed over whole with its own size as the total, so an exchange made here
  // is marked truncated only if the body exceeds the recorder's cap.
  const uint64_t id = r.exchangeBegin(Exchange::Route::relay, "req", "GET", target, {}, body, body.size(), 0);
  r.exchangeSent(id);
  // Status 0 stands for no answer: neither a head nor a body is recorded, and the exchange goes
  // straight from sent to ended.
  if (status) {
    r.exchangeHead(id, status, {{"Content-Type", "text/plain"}}, false);
    r.exchangeResponseBody(id, "answer");
  }
  // A non-empty error outweighs the status. An exchange with status 200 and the error "cut" ends
  // up in byClass[0], not byClass[2], as the count test below relies on.
  r.exchangeEnd(id, error);
  return id;
}

// Ids start at 1 and grow by one. After 600 exchanges the ring holds 101 to 600, which makes
// kMaxExchanges 500. Dropping old entries must neither reset nor reuse ids, since lookups and
// replays name an exchange by its id.
TEST(InspectRecorder, RingsStayBoundedAndIdsGoOn) {
  Recorder r;
  for (int i = 0; i < 600; ++i) record(r, 200);
  ASSERT_EQ(r.exchanges().size(), inspect::kMaxExchanges);
  EXPECT_EQ(r.exchanges().front().id, 101u);
  EXPECT_EQ(r.exchanges().back().id, 600u);
  // Id 100 is the newest one dropped, so this checks the edge of the ring. Id 350 lies in the
  // middle, where a lookup that ignored the dropped entries would return the wrong exchange.
  EXPECT_EQ(r.exchange(100), nullptr);
  ASSERT_NE(r.exchange(350), nullptr);
  EXPECT_EQ(r.exchange(350)->id, 350u);
  EXPECT_EQ(record(r, 200), 601u);

  for (int i = 0; i < 520; ++i) r.streamClosed(r.streamOpened(Stream::Kind::tcp, "s", "127.0.0.1:1"), "local closed");
  EXPECT_EQ(r.streams().size(), inspect::kMaxStreams);
  // Opened when the ring is already full, so it has to displace an older stream and still be found
  // by its id.
  const uint64_t ws = r.streamOpened(Stream::Kind::websocket, "w", "ws://x/");
  // The messages alternate in direction, 75 each way. The two counters must add up to 150 although
  // only the newest kMaxMessages are kept, and each 5000-byte message is longer than what is kept
  // of it.
  for (int i = 0; i < 150; ++i) r.streamMessage(ws, i % 2 == 0, true, std::string(5000, 'm'));
  const Stream* s = r.stream(ws);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->messages.size(), inspect::kMaxMessages);
  EXPECT_EQ(s->messagesToLocal + s->messagesFromLocal, 150u);
  EXPECT_EQ(s->messages.back().data.bytes.size(), inspect::kMessageCap);
  EXPECT_TRUE(s->messages.back().data.truncated());

  // No channelUp comes before these, so the event list has to stay bounded even when the channel
  // does nothing but fail.
  for (int i = 0; i < 250; ++i) r.channelDown(1006, "gone");
  EXPECT_EQ(r.channel().events.size(), inspect::kMaxChannelEvents);
}

// A body has two sizes: the bytes kept, which stop at kBodyCap, and the total, which goes on
// counting. The request shows it as 1000 bytes at the start plus a piece of 102400, a total of
// 103400. The response gets 102400 twice, a total of 204800.
TEST(InspectRecorder, BodiesAreCappedAndMarkedTruncated) {
  Recorder r;
  const std::string big(100 * 1024, 'b');
  const uint64_t id = r.exchangeBegin(Exchange::Route::direct, "", "POST", "/up", {}, big.substr(0, 1000), 1000, 0);
  r.exchangeRequestBody(id, big);
  r.exchangeHead(id, 200, {}, true);
  r.exchangeResponseBody(id, big);
  r.exchangeResponseBody(id, big);
  const Exchange* x = r.exchange(id);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->requestBody.bytes.size(), inspect::kBodyCap);
  EXPECT_EQ(x->requestBody.total, 1000u + big.size());
  EXPECT_TRUE(x->requestBody.truncated());
  EXPECT_EQ(x->responseBody.bytes.size(), inspect::kBodyCap);
  EXPECT_EQ(x->responseBody.total, 2 * big.size());
  // Four bytes of four are kept, so the truncated mark must stay off. It depends on the total
  // exceeding what was kept, not on the body having been recorded in one piece.
  const uint64_t small = record(r, 200, "", "tiny");
  EXPECT_FALSE(r.exchange(small)->requestBody.truncated());
  EXPECT_EQ(r.exchange(small)->requestBody.bytes, "tiny");
}

TEST(InspectRecorder, CountsByClassAndACumulativeHistogram) {
  Recorder r;
  // Nine exchanges. The two 2xx expected below are the 200 and the 204, because the last 200
  // carries an error and joins the refused one in class 0.
  const std::vector<std::pair<int, std::string>> traffic = {
      {101, ""}, {200, ""}, {204, ""}, {301, ""}, {404, ""}, {404, ""}, {500, ""}, {0, "refused"}, {200, "cut"}};
  for (const auto& [status, error] : traffic) record(r, status, error);
  // This has to refer to the recorder's live counters: c is read again below, after streams have
  // been opened and closed.
  const auto& c = r.counters();
  EXPECT_EQ(c.byClass[1], 1u);
  EXPECT_EQ(c.byClass[2], 2u);
  EXPECT_EQ(c.byClass[3], 1u);
  EXPECT_EQ(c.byClass[4], 2u);
  EXPECT_EQ(c.byClass[5], 1u);
  EXPECT_EQ(c.byClass[0], 2u);  // no answer, and an answer that broke off
  EXPECT_EQ(c.durationCount, traffic.size());
  // There is one bucket more than there are bounds, the last one for durations above every bound.
  // Each bucket includes those before it, so the values never fall and the last equals all nine
  // exchanges.
  ASSERT_EQ(c.durationBuckets.size(), c.durationBounds.size() + 1);
  for (size_t i = 1; i < c.durationBuckets.size(); ++i) EXPECT_GE(c.durationBuckets[i], c.durationBuckets[i - 1]);
  EXPECT_EQ(c.durationBuckets.back(), traffic.size());
  EXPECT_EQ(c.bytesOut, 7u * 6);  // "answer" of the seven answered
  ASSERT_FALSE(r.seconds().empty());
  // The requests are summed over all entries because the traffic may straddle the turn of a second
  // and so be split between two of them.
  uint64_t requests = 0;
  for (const auto& s : r.seconds()) requests += s.requests;
  EXPECT_EQ(requests, traffic.size());

  // Streams: bytes both ways and the open gauges.
  const uint64_t t = r.streamOpened(Stream::Kind::tcp, "t1", "127.0.0.1:5432");
  const uint64_t w = r.streamOpened(Stream::Kind::websocket, "w1", "ws://127.0.0.1/ws");
  // The flag true means bytes towards the local service, which count as bytesIn. With the five
  // bytes of "hello" that makes 100 + 5 = 105. The 50 bytes the other way are not part of it.
  r.streamBytes(t, true, 100);
  r.streamBytes(t, false, 50);
  r.streamMessage(w, true, true, "hello");
  // TCP streams and WebSocket pass-throughs have separate gauges, so one open stream of each kind
  // gives 1 and 1, not 2.
  EXPECT_EQ(c.openStreams, 1u);
  EXPECT_EQ(c.openPassThroughs, 1u);
  EXPECT_EQ(c.bytesIn, 105u);
  r.streamClosed(t, "local closed");
  // Closing twice must change nothing: a second decrement would take the gauge past zero, and the
  // first reason is the one to keep.
  r.streamClosed(t, "again");
  EXPECT_EQ(c.openStreams, 0u);
  EXPECT_EQ(r.stream(t)->end, "local closed");
}

// Ready means that the channel is up, the welcome has come, and no registration is still waiting
// for its answer within the patience. Each case leaves out or undoes one of these.
TEST(InspectRecorder, ReadyTable) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<void(Recorder&)> setup;
    // How long an unanswered registration may hold readiness back. Ten seconds cannot pass while a
    // case runs, and zero has passed at once, so neither outcome depends on timing.
    milliseconds patience;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"no channel", [](Recorder&) {}, milliseconds(10'000), false},
      {"up, no welcome", [](Recorder& r) { r.channelUp(); }, milliseconds(10'000), false},
      {"welcomed, registration unanswered, within patience",
       [](Recorder& r) {
         r.channelUp();
         r.channelWelcome("https://x.example", "code", "1.2.3.4", {"f"});
         r.registrationSent("subdomain");
       },
       milliseconds(10'000), false},
      {"welcomed, registration unanswered, past patience",
       [](Recorder& r) {
         r.channelUp();
         r.channelWelcome("https://x.example", "code", "1.2.3.4", {});
         r.registrationSent("subdomain");
       },
       milliseconds(0), true},
      {"all answered",
       [](Recorder& r) {
         r.channelUp();
         r.channelWelcome("https://x.example", "code", "1.2.3.4", {});
         r.registrationSent("subdomain");
         r.registrationSent("tcp");
         // Both registrations are answered here. Until then either one would hold readiness back
         // for the ten seconds.
         r.registrationAnswered("subdomain", "ok");
         r.registrationAnswered("tcp", "ok");
       },
       milliseconds(10'000), true},
      {"went down again",
       [](Recorder& r) {
         r.channelUp();
         r.channelWelcome("https://x.example", "code", "1.2.3.4", {});
         // No registration is outstanding in this case, so what it checks is that losing the
         // channel takes readiness away.
         r.channelDown(1006, "lost");
       },
       milliseconds(10'000), false},
  };
  for (const auto& c : cases) {
    Recorder r;
    c.setup(r);
    // Starts non-empty so that a ready recorder has to clear it. The text must be empty exactly
    // when the answer is true.
    std::string why = "unset";
    EXPECT_EQ(r.ready(&why, c.patience), c.ready) << c.name;
    EXPECT_EQ(why.empty(), c.ready) << c.name << ": " << why;
  }
  // Only coming up after having been down is a reconnection: up, down, up gives 1, since the first
  // up does not count.
  Recorder r;
  r.channelUp();
  r.channelDown(1006, "lost");
  r.channelUp();
  EXPECT_EQ(r.channel().reconnections, 1u);
}

TEST(InspectRecorder, ListenAddressesAreParsedStrictly) {
  const std::vector<std::tuple<std::string, bool, std::string, uint16_t>> cases = {
      {"127.0.0.1:4040", true, "127.0.0.1", 4040}, {"[::1]:4040", true, "::1", 4040},
      {"localhost:0", true, "127.0.0.1", 0},       {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"::1:4040", false, "", 0},                  {"[127.0.0.1]:1", false, "", 0},
      {"127.0.0.1", false, "", 0},                 {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:+1", false, "", 0},              {"127.0.0.1:", false, "", 0},
      {"example.com:80", false, "", 0},            {":4040", false, "", 0},
  };
  for (const auto& [text, ok, host, port] : cases) {
    // Declared inside the loop so that a text found after a refusal comes from this parse and not
    // from an earlier one.
    std::string error;
    const auto a = inspect::parseListenAddress(text, &error);
    EXPECT_EQ(a.has_value(), ok) << text;
    if (a) {
      EXPECT_EQ(a->host, host) << text;
      EXPECT_EQ(a->port, port) << text;
    } else {
      EXPECT_FALSE(error.empty()) << text;
    }
  }
  // The token is 32 bytes written as 64 lower-case hex digits. The access tests build their wrong
  // tokens with the same length.
  const std::string t = inspect::randomToken();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, inspect::randomToken());
}

// ---- the server ----

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compares names without regard to case and returns the first match. A missing header and an
  // empty one both give "", so a test cannot tell them apart with this.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
};

struct Ask {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host;  // "" = the inspector's address
};

// One request on a connection of its own, with the answer read to its end. It follows no redirect
// and keeps no cookie. Network errors are thrown to the caller. It does not suit an accepted
// /api/live request, whose answer stays open.
asio::awaitable<Answer> fetch(uint16_t port, std::string address, Ask ask) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  // Set once and not renewed, so connecting, writing and reading share these ten seconds.
  s.expires_after(std::chrono::seconds(10));
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(ep, use_awaitable);
  http::request<http::string_body> req;
  req.method_string(ask.method);
  req.target(ask.target);
  req.version(11);
  // The connection goes to loopback whatever this header says, which lets a test claim another
  // host. set() allows one Host, while insert() below keeps repeated names.
  req.set(http::field::host, ask.host.empty() ? address : ask.host);
  for (const auto& [k, v] : ask.headers) req.insert(k, v);
  req.body() = ask.body;
  // Has to follow the body and method, from which it works out the Content-Length.
  req.prepare_payload();
  co_await http::async_write(s, req, use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // 64 MiB, above the parser's default limit for responses, so that a large page or list does not
  // fail the read.
  p.body_limit(64 << 20);
  co_await http::async_read(s, buf, p, use_awaitable);
  Answer a;
  a.status = p.get().result_int();
  // The names and values are views into the parser, which is gone when the coroutine returns,
  // hence the copies.
  for (const auto& f : p.get()) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = p.get().body();
  co_return a;
}

// A running inspector in front of a small local service, both on one io_context. Tests put events
// straight into the recorder and then look at them over HTTP, so no tunnel is needed.
class InspectServer : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<LocalHttpService>(io, [](const SeenRequest&) {
      CannedResponse c;
      // Not 200, so that a replay test can tell the service's status from that of the inspector's
      // own answer.
      c.status = 201;
      c.headers = {{"Content-Type", "text/plain"}};
      c.body = "from the service";
      return c;
    });
    // Port 0 lets the system choose a free one, so the real address is known only after start().
    // The callback's 4242 is what the metrics test expects as the buffered bytes.
    inspector = std::make_unique<inspect::Inspector>(io.get_executor(), "127.0.0.1:0", "127.0.0.1", service->port(),
                                                      LocalHttpSettings{}, [] { return uint64_t{4242}; });
    const Error e = inspector->start();
    ASSERT_FALSE(e) << e.text();
    address = inspector->address();
    port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    // The unrelated cookie in front makes the server find its own among several.
    cookie = {"Cookie", "other=1; ferrowyn_inspect=" + inspector->token()};
  }
  void TearDown() override {
    // stop() is a coroutine and needs io to run. It goes first so that the inspector has ended
    // before the service it replays to.
    runCo(io, [this]() -> asio::awaitable<void> { co_await inspector->stop(); });
    service->stop();
  }
  asio::awaitable<Answer> get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Ask ask;
    ask.target = std::move(target);
    ask.headers = std::move(headers);
    co_return co_await fetch(port, address, std::move(ask));
  }
  asio::awaitable<Answer> getAuth(std::string target) {
    Ask ask;
    ask.target = std::move(target);
    ask.headers.push_back(cookie);
    co_return co_await fetch(port, address, std::move(ask));
  }
  Recorder& rec() { return *inspector->recorder(); }

  // Declared before the service and the inspector, so it is destroyed after them: both were built
  // on it.
  asio::io_context io;
  std::unique_ptr<LocalHttpService> service;
  std::unique_ptr<inspect::Inspector> inspector;
  std::string address;
  uint16_t port = 0;
  std::pair<std::string, std::string> cookie;
};

TEST_F(InspectServer, AccessTable) {
  // Becomes exchange 1, which the paths /api/exchanges/1 and /api/exchanges/1/replay below refer
  // to.
  record(rec(), 200);
  EXPECT_EQ(inspector->url(), "http://" + address + "/?token=" + inspector->token());
  const std::string bearer = "Bearer " + inspector->token();
  struct Case {
    std::string name;
    Ask ask;
    int status;
  };
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/"},          {"GET", "/assets/app.js"}, {"GET", "/api/exchanges"}, {"GET", "/api/live"},
      {"GET", "/metrics"},   {"GET", "/ready"},         {"POST", "/api/exchanges/1/replay"}};
  // Seven routes are tried in three ways each, which gives 21 refusals. The last of the three has
  // the right cookie, so only the Host can be the reason for its 403.
  for (const auto& [method, target] : routes) {
    Ask none;
    none.method = method;
    none.target = target;
    cases.push_back({method + " " + target + " without a token", none, 403});
    Ask wrong = none;
    wrong.headers = {{"Cookie", "ferrowyn_inspect=" + std::string(64, '0')}};
    cases.push_back({method + " " + target + " with a wrong cookie", wrong, 403});
    Ask evil = none;
    evil.headers = {cookie};
    evil.host = "evil.example";
    cases.push_back({method + " " + target + " for another Host", evil, 403});
  }
  // A shorter list than the routes above: /api/live would not end, /ready would answer 503 without
  // a channel, and a replay would call the service.
  for (const char* target : {"/", "/assets/app.js", "/api/exchanges", "/metrics", "/api/exchanges/1"}) {
    Ask c;
    c.target = target;
    c.headers = {cookie};
    cases.push_back({std::string(target) + " with the cookie", c, 200});
    Ask b;
    b.target = target;
    b.headers = {{"Authorization", bearer}};
    cases.push_back({std::string(target) + " with the bearer token", b, 200});
  }
  for (const std::string& host : {"localhost:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)}) {
    Ask h;
    h.target = "/api/channel";
    h.headers = {cookie};
    h.host = host;
    cases.push_back({"Host " + host, h, 200});
  }
  Ask wrongQuery;
  wrongQuery.target = "/?token=" + std::string(64, 'f');
  cases.push_back({"a wrong ?token=", wrongQuery, 403});
  Ask queryElsewhere;
  // The token is right, but a query may carry it only on "/". Elsewhere it takes the cookie or the
  // bearer header.
  queryElsewhere.target = "/api/exchanges?token=" + inspector->token();
  cases.push_back({"?token= on another route", queryElsewhere, 403});
  Ask foreign;
  foreign.method = "POST";
  foreign.target = "/api/exchanges/1/replay";
  // The cookie and the content type are in order, which leaves the Origin as the only ground for
  // refusal.
  foreign.headers = {cookie, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}};
  foreign.body = "{}";
  cases.push_back({"a replay from a foreign Origin", foreign, 403});
  Ask formPost = foreign;
  // Replaces all the headers, so the foreign Origin is gone and the content type alone must bring
  // the 403.
  formPost.headers = {cookie, {"Content-Type", "text/plain"}};
  cases.push_back({"a replay with a body that is not JSON", formPost, 403});
  Ask missing;
  missing.target = "/api/nothing";
  // With the cookie, so that the answer concerns the route and not access. The same holds for the
  // PUT below, where a known path with a wrong method gives 405 and not 404.
  missing.headers = {cookie};
  cases.push_back({"an unknown route", missing, 404});
  Ask put;
  put.method = "PUT";
  put.target = "/api/exchanges";
  put.headers = {cookie};
  cases.push_back({"PUT", put, 405});

  runCo(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const Answer a = co_await fetch(port, address, c.ask);
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
      // Checked on every case, so refusals and errors must carry these headers just as pages do.
      EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.name;
    }
    Ask q;
    // The way in for a browser: the token in the query is exchanged for a cookie, and the redirect
    // leads to "/" without it, so the token does not stay in the address.
    q.target = "/?token=" + inspector->token();
    const Answer a = co_await fetch(port, address, q);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header("Location"), "/");
    EXPECT_EQ(a.header("Set-Cookie"), "ferrowyn_inspect=" + inspector->token() + "; Path=/; HttpOnly; SameSite=Strict");
    const Answer page = co_await getAuth("/");
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_NE(page.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    const Answer js = co_await getAuth("/assets/app.js");
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  });
}

TEST_F(InspectServer, ApiListsWhatWasRecorded) {
  const uint64_t id = record(rec(), 200, "", "body!", "/path?q=1");
  const uint64_t s = rec().streamOpened(Stream::Kind::tcp, "st", "127.0.0.1:5432");
  // Up but never welcomed, which is why the channel shows up as true and ready as false, and
  // /ready answers 503.
  rec().channelUp();
  runCo(io, [&]() -> asio::awaitable<void> {
    const Json list = Json::parse((co_await getAuth("/api/exchanges")).body);
    EXPECT_EQ(list["exchanges"].size(), 1u);
    EXPECT_EQ(list["exchanges"][0]["target"], "/path?q=1");
    const Json one = Json::parse((co_await getAuth("/api/exchanges/" + std::to_string(id))).body);
    // Bodies may hold any bytes, which a JSON string cannot, so the API gives them in base64.
    EXPECT_EQ(one["requestBody"]["base64"], base64Encode("body!"));
    // Headers come as an array of name and value pairs, which keeps their order and any repeated
    // names.
    EXPECT_EQ(one["responseHeaders"][0][0], "Content-Type");
    EXPECT_EQ((co_await getAuth("/api/exchanges/999")).status, 404);
    const Json streams = Json::parse((co_await getAuth("/api/streams")).body);
    EXPECT_EQ(streams["streams"][0]["kind"], "tcp");
    EXPECT_EQ((co_await getAuth("/api/streams/" + std::to_string(s))).status, 200);
    const Json channel = Json::parse((co_await getAuth("/api/channel")).body);
    EXPECT_EQ(channel["up"], true);
    EXPECT_EQ(channel["ready"], false);
    const Answer ready = co_await getAuth("/ready");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(Json::parse(ready.body)["ready"], false);
    const Json stats = Json::parse((co_await getAuth("/api/stats")).body);
    EXPECT_FALSE(stats["seconds"].empty());
    // The EXPECT above does not end the test, and back() on an empty array is undefined.
    if (!stats["seconds"].empty()) {
      EXPECT_EQ(stats["seconds"].back()["requests"], 1);
    }
  });
}

TEST_F(InspectServer, MetricsParseAsPrometheusTextAndEqualTheTraffic) {
  if (std::system("/usr/bin/python3 -c 'import prometheus_client.parser' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with prometheus_client (python3-prometheus-client) is missing";
  // Each of these six has a request body of 5 bytes and the 6-byte "answer". With the stream bytes
  // below, that gives 30 + 1000 received and 36 + 2000 sent.
  for (int status : {200, 200, 204, 302, 404, 503}) record(rec(), status, "", "12345");
  // The seventh request has no answer: it counts as failed and in the duration histogram, but adds
  // no bytes.
  record(rec(), 0, "refused");
  const uint64_t t = rec().streamOpened(Stream::Kind::tcp, "t", "127.0.0.1:1");
  rec().streamBytes(t, true, 1000);
  rec().streamBytes(t, false, 2000);
  rec().streamOpened(Stream::Kind::websocket, "w", "ws://x/");
  rec().channelUp();
  rec().channelDown(1006, "x");
  rec().channelUp();
  std::string text;
  runCo(io, [&]() -> asio::awaitable<void> {
    const Answer a = co_await getAuth("/metrics");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.header("Content-Type").starts_with("text/plain; version=0.0.4"));
    text = a.body;
  });
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/inspect_metrics.txt", out = dir + "/inspect_metrics.json";
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // opens it. The script below is written in the same way.
  std::ofstream(in) << text;
  // Flattens the metrics into one JSON object: a sample is found under its name and sorted labels,
  // such as name{class=2xx}, and the type of a family under "type:" and its name.
  const std::string script =
      "import json,sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out={}\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    key=s.name+''.join('{%s=%s}'%(k,v) for k,v in sorted(s.labels.items()))\n"
      "    out[key]=s.value\n"
      "  out['type:'+f.name]=f.type\n"
      "json.dump(out,open(sys.argv[2],'w'))\n";
  std::ofstream(dir + "/inspect_parse.py") << script;
  const std::string cmd = "/usr/bin/python3 " + dir + "/inspect_parse.py " + in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << text;
  std::ifstream f(out);
  const Json m = Json::parse(f);
  EXPECT_EQ(m["ferrowyn_http_requests_total{class=2xx}"], 3);
  EXPECT_EQ(m["ferrowyn_http_requests_total{class=3xx}"], 1);
  EXPECT_EQ(m["ferrowyn_http_requests_total{class=4xx}"], 1);
  EXPECT_EQ(m["ferrowyn_http_requests_total{class=5xx}"], 1);
  // A class without traffic is still exported, as 0, and not left out.
  EXPECT_EQ(m["ferrowyn_http_requests_total{class=1xx}"], 0);
  EXPECT_EQ(m["ferrowyn_http_requests_total{class=failed}"], 1);
  // The parser takes _total off a counter's family name, while the samples keep it.
  EXPECT_EQ(m["type:ferrowyn_http_requests"], "counter");
  EXPECT_EQ(m["type:ferrowyn_http_request_duration_seconds"], "histogram");
  EXPECT_EQ(m["ferrowyn_http_request_duration_seconds_count"], 7);
  EXPECT_EQ(m["ferrowyn_http_request_duration_seconds_bucket{le=+Inf}"], 7);
  EXPECT_EQ(m["ferrowyn_bytes_received_total"], 6 * 5 + 1000);
  EXPECT_EQ(m["ferrowyn_bytes_sent_total"], 6 * 6 + 2000);
  EXPECT_EQ(m["ferrowyn_tcp_streams_open"], 1);
  EXPECT_EQ(m["ferrowyn_websocket_passthroughs_open"], 1);
  EXPECT_EQ(m["ferrowyn_reconnections_total"], 1);
  EXPECT_EQ(m["ferrowyn_channel_up"], 1);
  EXPECT_EQ(m["ferrowyn_buffered_bytes"], 4242);
}

TEST_F(InspectServer, ALiveReaderThatNeverReadsStaysBoundedAndGetsAResync) {
  runCo(io, [&]() -> asio::awaitable<void> {
    tcp::socket reader(io);
    co_await reader.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    // Written by hand because this answer has no end for fetch() to wait for.
    const std::string head = "GET /api/live HTTP/1.1\r\nHost: " + address + "\r\nCookie: ferrowyn_inspect=" +
                             inspector->token() + "\r\n\r\n";
    co_await asio::async_write(reader, asio::buffer(head), use_awaitable);
    // Events recorded before the server has registered the reader would not be queued for it, and
    // the peak measured below would be too low.
    EXPECT_TRUE(co_await pollUntil([&] { return inspector->liveReaders() == 1; }, 5s));
    // Thousands of events while the reader takes nothing: each call returns
    // at once, and the queue stays within its bound.
    size_t most = 0;
    // Makes each event large, so that 5000 of them are far more than the queue may hold.
    const std::string longTarget = "/" + std::string(1000, 'x');
    for (int i = 0; i < 5000; ++i) {
      record(rec(), 200, "", "", longTarget);
      // The peak is taken after every event, since a single look at the end could miss a moment
      // when the queue was too long.
      most = std::max(most, inspector->liveQueuedBytes());
    }
    EXPECT_LE(most, inspect::kLiveQueueBytes);
    // Without this lower bound the check above would also pass if nothing were ever queued.
    EXPECT_GT(most, inspect::kLiveQueueBytes / 2);
    // Reading now, the reader learns that it missed events.
    std::string got;
    std::vector<char> chunk(65536);
    reader.non_blocking(false);
    // Searches everything read so far, as the event's name may be split between two reads. The
    // count keeps the loop finite.
    for (int i = 0; i < 10000 && got.find("event: resync") == std::string::npos; ++i) {
      auto [ec, n] = co_await reader.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (ec) break;
      got.append(chunk.data(), n);
    }
    EXPECT_NE(got.find("event: resync"), std::string::npos);
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    // And the events after it come as they happen.
    record(rec(), 200, "", "", "/after-the-resync");
    // The text read so far is kept, because the new event may already have begun in the same chunk
    // as the resync.
    for (int i = 0; i < 10000 && got.find("/after-the-resync") == std::string::npos; ++i) {
      auto [ec, n] = co_await reader.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (ec) break;
      got.append(chunk.data(), n);
    }
    EXPECT_NE(got.find("event: exchange\ndata: {\"kind\":\"exchange\""), std::string::npos);
    EXPECT_NE(got.find("/after-the-resync"), std::string::npos);
  });
}

TEST_F(InspectServer, ReplaysGoToTheLocalServiceAsCapturedOrEdited) {
  const uint64_t id = rec().exchangeBegin(Exchange::Route::relay, "r1", "POST", "/orig?a=1",
                                          {{"Content-Type", "text/plain"}, {"X-Orig", "yes"}, {"Host", "visitor"}},
                                          "captured", 8, 0);
  rec().exchangeHead(id, 200, {}, false);
  rec().exchangeEnd(id, "");
  // Taken after the captured exchange has ended, so only the replays below could change it.
  const auto before = rec().counters().durationCount;
  runCo(io, [&]() -> asio::awaitable<void> {
    Ask plain;
    plain.method = "POST";
    plain.target = "/api/exchanges/" + std::to_string(id) + "/replay";
    // The inspector's own origin is accepted, unlike the foreign one in the access test. There is
    // no body, so the request is replayed as captured and needs no content type.
    plain.headers = {cookie, {"Origin", "http://" + address}};
    const Answer a = co_await fetch(port, address, plain);
    EXPECT_EQ(a.status, 200) << a.body;
    const Json j = Json::parse(a.body);
    // Two statuses are in play: the HTTP 200 says that the replay was carried out, and the one in
    // the JSON is what the service answered.
    EXPECT_EQ(j["status"], 201);
    EXPECT_EQ(j["error"], "");
    const uint64_t newId = j["id"].get<uint64_t>();
    EXPECT_GT(newId, id);
    EXPECT_EQ(service->requests().size(), 1u);
    // Guards the index: EXPECT lets the coroutine go on even when the count is wrong.
    if (service->requests().size() == 1) {
      const SeenRequest& seen = service->requests()[0];
      EXPECT_EQ(seen.method, "POST");
      EXPECT_EQ(seen.target, "/orig?a=1");
      EXPECT_EQ(seen.body, "captured");
      EXPECT_EQ(seen.header("X-Orig"), "yes");
    }
    // A replay is stored as an exchange of its own, under a new id, and points back to the
    // original through replayOf.
    const Json x = Json::parse((co_await getAuth("/api/exchanges/" + std::to_string(newId))).body);
    EXPECT_EQ(x["replay"], true);
    EXPECT_EQ(x["replayOf"], id);
    EXPECT_EQ(x["status"], 201);
    EXPECT_EQ(x["done"], true);
    EXPECT_EQ(x["responseBody"]["base64"], base64Encode("from the service"));

    Ask edited = plain;
    // Added to the copied cookie and Origin, because a replay with a body that is not JSON is
    // refused with 403.
    edited.headers.emplace_back("Content-Type", "application/json");
    Json edit;
    edit["method"] = "PUT";
    edit["target"] = "/edited?b=2";
    // This list replaces the captured headers and is not merged with them, so X-Orig must not
    // reach the service.
    edit["headers"] = Json::array({Json::array({"X-Edited", "1"})});
    edit["body"] = base64Encode("new body");
    edited.body = edit.dump();
    const Answer e = co_await fetch(port, address, edited);
    EXPECT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(service->requests().size(), 2u);
    if (service->requests().size() == 2) {
      const SeenRequest& seen = service->requests()[1];
      EXPECT_EQ(seen.method, "PUT");
      EXPECT_EQ(seen.target, "/edited?b=2");
      EXPECT_EQ(seen.body, "new body");
      EXPECT_EQ(seen.header("X-Edited"), "1");
      EXPECT_FALSE(seen.has("X-Orig"));
    }

    // Two kinds of bad edit, both 400: valid JSON whose target does not begin with a slash, and
    // text that is not JSON at all.
    Ask bad = edited;
    bad.body = R"({"target":"no slash"})";
    EXPECT_EQ((co_await fetch(port, address, bad)).status, 400);
    bad.body = "{not json";
    EXPECT_EQ((co_await fetch(port, address, bad)).status, 400);
    Ask gone = plain;
    gone.target = "/api/exchanges/9999/replay";
    EXPECT_EQ((co_await fetch(port, address, gone)).status, 404);
    // Still the two good replays: the refused ones must not have reached the service.
    EXPECT_EQ(service->requests().size(), 2u);
  });
  // Replays are the inspector's own: the visitors' metrics do not count them.
  EXPECT_EQ(rec().counters().durationCount, before);
}

TEST_F(InspectServer, ConnectionsBeyondTheLimitGet503) {
  runCo(io, [&]() -> asio::awaitable<void> {
    // Keeps the sockets open to the end of the coroutine. They send nothing, so a connection takes
    // up a place before any request arrives on it.
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (size_t i = 0; i < inspect::kMaxConnections; ++i) {
      held.push_back(std::make_unique<tcp::socket>(io));
      co_await held.back()->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    }
    // A connect can succeed before the server has accepted it, so the test waits for the server's
    // own count. Only then is the next connection surely the one beyond the limit.
    EXPECT_TRUE(co_await pollUntil([&] { return inspector->connections() == inspect::kMaxConnections; }, 5s));
    tcp::socket extra(io);
    co_await extra.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    std::string got;
    std::vector<char> chunk(512);
    // The extra connection sends no request either: the 503 has to come unasked. Reading goes on
    // until the server closes, or for at most 100 reads.
    for (int i = 0; i < 100; ++i) {
      auto [ec, n] = co_await extra.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      got.append(chunk.data(), n);
      if (ec) break;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  });
}

}  // namespace
}  // namespace ferrowyn::testing
