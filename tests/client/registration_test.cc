// Service registration after each welcome, and the TCP service declaration.
#include <gtest/gtest.h>

#include "streams/tcp_services.h"
#include "support/client_harness.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;

// Receiving this starts registration on a connection. The first test expects its URL and code
// again in the status lines.
const char* kWelcome = R"({"type":"connected","public_url":"http://t.example/abc","tunnel_code":"abc","client_ip":"203.0.113.9"})";

// With no subdomain to confirm, the order is fixed: client_info, then tcp_register, then
// http_port_register, with no further message needed from the server.
TEST(Registration, WithoutSubdomainEverythingFollowsTheWelcome) {
  Harness h({.tcpPorts = "22,3306", .httpPortMode = true});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(kWelcome);
    co_await h.out.waitFor("  [OK] 隧道已建立\n  [OK] 隧道编码: abc\n  [OK] 代理网址: http://t.example/abc\n");
    // The comparison is byte for byte, so the alphabetical key order and the closing line feed are
    // part of what is checked.
    EXPECT_EQ((co_await conn->nextMessage()).data,
              "{\"local_host\":\"localhost\",\"local_port\":8080,\"type\":\"client_info\"}\n");
    EXPECT_EQ((co_await conn->nextMessage()).data,
              "{\"services\":[{\"local_port\":22,\"name\":\"ssh\"},{\"local_port\":3306,\"name\":\"mysql\"}],"
              "\"type\":\"tcp_register\"}\n");
    EXPECT_EQ((co_await conn->nextMessage()).data, "{\"local_port\":8080,\"type\":\"http_port_register\"}\n");
    co_await h.stop();
  });
}

// With a subdomain set, both port registrations are held back until the server confirms it. The
// second round repeats this on a new connection, so a confirmation received on the previous one
// must not release the ports early.
TEST(Registration, TCPPortsWaitForTheSubdomainOnEveryConnection) {
  Harness h({.tcpPorts = "22", .httpPortMode = true, .subdomain = " MyAgent ", .tcpDefault = true});
  // Keeps the reconnection after each drop near 10 ms; the default base alone is a full second.
  h.client->timing.backoffBase = milliseconds(10);
  h.client->timing.backoffJitterMs = 1;
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto conn = co_await h.server.nextConnection();
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      // The configured " MyAgent " must arrive trimmed and in lower case.
      EXPECT_EQ((co_await conn->nextMessage()).data,
                "{\"local_port\":8080,\"subdomain\":\"myagent\",\"tcp_default\":true,\"type\":\"subdomain_register\"}\n");
      co_await Harness::sync(*conn);
      EXPECT_EQ(conn->pending(), 0u);  // "tcp_register" waits for the confirmation
      // The port is a JSON string here, yet the status line must print it just as it would a
      // number.
      co_await conn->sendText(
          R"({"type":"subdomain_registered","subdomain":"myagent","local_port":"8080","subdomain_url":"http://myagent.t.example"})");
      co_await h.out.waitFor("  [子域名] localhost:8080 -> http://myagent.t.example\n");
      EXPECT_EQ((co_await conn->nextMessage()).data,
                "{\"services\":[{\"local_port\":22,\"name\":\"ssh\"}],\"type\":\"tcp_register\"}\n");
      EXPECT_EQ((co_await conn->nextMessage()).data, "{\"local_port\":8080,\"type\":\"http_port_register\"}\n");
      conn->drop();
    }
    co_await h.server.nextConnection();
    co_await h.stop();
  });
}

// Follows two connections: one dropped while its subdomain is unconfirmed, and one whose subdomain
// is refused. On the second, the TCP services are still registered, but only after the full
// subdomain wait and a warning.
TEST(Registration, AnUnconfirmedSubdomainDelaysTCPOnlyOnTheLiveConnection) {
  Harness h({.tcpPorts = "22", .subdomain = "taken"});
  h.client->timing.backoffBase = milliseconds(10);
  h.client->timing.backoffJitterMs = 1;
  h.client->timing.subdomainWait = milliseconds(500);  // 10 s in the product
  h.start();
  runCo(
      h.io,
      [&]() -> asio::awaitable<void> {
        // The first connection ends before its subdomain is confirmed: its
        // registration task must send nothing and print nothing later.
        auto first = co_await h.server.nextConnection();
        co_await first->sendText(kWelcome);
        co_await first->nextOfType("subdomain_register");
        first->drop();

        auto conn = co_await h.server.nextConnection();
        // Taken before the welcome is sent, so the measured span covers the whole wait. The check
        // below allows 490 ms against the 500 ms set above.
        const auto welcomed = Clock::now();
        co_await conn->sendText(kWelcome);
        // A refusal is printed but does not cut the wait short: tcp_register still has to come no
        // earlier than the timeout.
        co_await conn->sendText(R"({"type":"subdomain_error","message":"taken"})");
        co_await h.out.waitFor("  [子域名] 注册失败: taken\n");
        co_await conn->nextOfType("subdomain_register");
        const std::string reg = co_await conn->nextOfType("tcp_register", milliseconds(3000));
        EXPECT_GE(Clock::now() - welcomed, milliseconds(490));
        EXPECT_EQ(reg, "{\"services\":[{\"local_port\":22,\"name\":\"ssh\"}],\"type\":\"tcp_register\"}\n");
        co_await h.out.waitFor("  [警告] 子域名注册超时，继续TCP注册\n");
        // One warning: the first connection's task, whose wait ended before
        // this one's, stayed silent.
        EXPECT_EQ(h.out.rest(), "");
        // HTTP port mode is off in this test, so nothing may follow tcp_register.
        EXPECT_EQ(conn->pending(), 0u);
        co_await h.stop();
      },
      milliseconds(20000));
}

TEST(Registration, AnswersOfTheServerAsStatusLines) {
  struct Case {
    const char* message;
    const char* output;
  };
  // Absent fields print as port 0 or empty text, ports may be numbers or strings, and an empty
  // "error" counts as success. For TCP services, "subdomain" routing with a host prints the host
  // form. A host without that routing is a conflict: local 22 on public 40022 prints the fallback
  // and the hint. An empty host prints the plain public port whatever the routing says. A
  // "services" value that is not a list prints nothing, and a list entry that is not an object is
  // skipped.
  const std::vector<Case> cases = {
      {R"({"type":"subdomain_registered","local_port":8080,"subdomain_url":"http://a.t"})",
       "  [子域名] localhost:8080 -> http://a.t\n"},
      {R"({"type":"subdomain_registered"})", "  [子域名] localhost:0 -> \n"},
      {R"({"type":"http_port_registered","local_port":"8080","public_port":31000,"http_url":"http://t:31000"})",
       "  [HTTP端口] localhost:8080 -> http://t:31000 (公网端口: 31000)\n"},
      {R"({"type":"http_port_registered","error":"","local_port":1,"public_port":2,"http_url":"u"})",
       "  [HTTP端口] localhost:1 -> u (公网端口: 2)\n"},
      {R"({"type":"http_port_registered","error":"no ports left","public_port":2})", "  [HTTP端口] 分配失败: no ports left\n"},
      {R"({"type":"connected"})", "  [OK] 隧道已建立\n  [OK] 隧道编码: \n  [OK] 代理网址: \n"},
      // TCP services: on the subdomain host, in conflict (with the hint), or on a public port.
      {R"({"type":"tcp_registered","subdomain_host":"acer.t","services":[{"name":"ssh","local_port":22,"public_port":22,"routing":"subdomain"}]})",
       "  [TCP] ssh -> localhost:22 (子域名: acer.t:22)\n"},
      {R"({"type":"tcp_registered","subdomain_host":"acer.t","services":[{"name":"ssh","local_port":22,"public_port":40022}]})",
       "  [TCP] ssh -> localhost:22 (公网: acer.t:40022) [端口冲突，已回退到范围端口]\n"
       "        提示: 端口 22 已被其他子域名占用，使用 ferrowyn-connect acer:22 或改用其他端口\n"},
      {R"({"type":"tcp_registered","subdomain_host":"","services":[{"name":"ssh","local_port":22,"public_port":40022,"routing":"subdomain"}]})",
       "  [TCP] ssh -> localhost:22 (公网端口: 40022)\n"},
      {R"({"type":"tcp_registered","services":[7,{"local_port":"3306","public_port":"41000","name":""},{}]})",
       "  [TCP] tcp -> localhost:3306 (公网端口: 41000)\n  [TCP] tcp -> localhost:0 (公网端口: 0)\n"},
      {R"({"type":"tcp_registered","services":{"name":"ssh"}})", ""},
      {R"({"type":"tcp_registered","services":"ssh"})", ""},
      {R"({"type":"tcp_registered","services":[]})", ""},
  };
  Harness h({.subdomain = "acer"});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    // Moves past the banner and the connecting line, so that the first case sees only its own
    // output.
    co_await h.out.waitFor("[连接中]...\n");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      co_await conn->sendText(c.message);
      co_await Harness::sync(*conn);
      EXPECT_EQ(h.out.rest(), c.output);
      // Reading the rest does not consume it. This wait does, or the next case would find this
      // text again; rows that expect silence have nothing to consume.
      if (*c.output) co_await h.out.waitFor(c.output);
    }
    co_await h.stop();
  });
}

TEST(TCPServices, BuiltFromThePortList) {
  struct Case {
    const char* ports;
    const char* services;  // the JSON of the list
  };
  // Blanks around an entry are ignored, and an entry that is not one whole decimal integer is
  // dropped without affecting its neighbours: "80-90" and the twenty-digit number both vanish. One
  // leading sign is accepted, but "+-5" is not. The port range is not checked, so 0, -1 and 70000
  // pass through, and duplicates are kept in order. A port without a known name becomes "tcp-"
  // plus the number, which makes -1 "tcp--1".
  const std::vector<Case> cases = {
      {"22, 3306 ,8080",
       R"([{"local_port":22,"name":"ssh"},{"local_port":3306,"name":"mysql"},{"local_port":8080,"name":"tcp-8080"}])"},
      {"22,,abc, 80-90 ,5432", R"([{"local_port":22,"name":"ssh"},{"local_port":5432,"name":"postgresql"}])"},
      {"+22,0,-1,70000",
       R"([{"local_port":22,"name":"ssh"},{"local_port":0,"name":"tcp-0"},{"local_port":-1,"name":"tcp--1"},{"local_port":70000,"name":"tcp-70000"}])"},
      {"22,22", R"([{"local_port":22,"name":"ssh"},{"local_port":22,"name":"ssh"}])"},
      {"21,6379,27017",
       R"([{"local_port":21,"name":"ftp"},{"local_port":6379,"name":"redis"},{"local_port":27017,"name":"mongodb"}])"},
      {",", "[]"},
      {"", "[]"},
      {"99999999999999999999,+-5,--5,1.5,0x16", "[]"},
      {"\t443\n", R"([{"local_port":443,"name":"tcp-443"}])"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    // Comparing the encoded message checks the order of the services as well as their names and
    // ports.
    EXPECT_EQ(msg::encode(msg::TcpRegister{buildTCPServices(c.ports)}),
              std::string(R"({"services":)") + c.services + R"(,"type":"tcp_register"})" + "\n")
        << c.ports;
  }
}

// The port setting is not empty, but neither of its entries is a number, so the resulting list is.
// The subdomain is requested all the same.
TEST(TCPServices, NothingToDeclareMeansNoRegistration) {
  Harness h({.tcpPorts = ",abc", .subdomain = "s"});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(kWelcome);
    co_await conn->nextOfType("subdomain_register");
    co_await Harness::sync(*conn);
    co_await pause(milliseconds(100));
    EXPECT_EQ(conn->pending(), 0u);
    co_await h.stop();
  });
}

}  // namespace
}  // namespace ferrowyn::testing
