// Our UPnP against real UPnP software, inside network namespaces of the
// test's own: the reference control point upnpc (Debian package miniupnpc)
// against the test gateway, which shows that the gateway the other tests
// rely on speaks real UPnP; and our control point against the gateway
// daemon miniupnpd. Skipped, with the reason, where a program is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "direct/upnp.h"
#include "support/child_process.h"
#include "support/co_test.h"
#include "support/netns.h"
#include "support/test_gateway.h"

namespace ferrowyn::testing {
namespace {

// Only the namespaces are needed here, not the client harness (nor the client
// library it calls).
#define SKIP_WITHOUT_OWN_NAMESPACES()                                                \
  do {                                                                               \
    if (const std::string why = NetLab::unavailableReason(); !why.empty())           \
      GTEST_SKIP() << "network namespaces unavailable: " << why;                     \
  } while (0)

constexpr const char* kUpnpc = "/usr/bin/upnpc";
constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
constexpr const char* kNft = "/usr/sbin/nft";

bool executable(const char* path) { return access(path, X_OK) == 0; }

struct Ran {
  std::optional<int> status;
  std::string output;  // standard output and error
};

Ran run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds within = 15s) {
  ChildProcess p(program, args);
  Ran r;
  r.status = p.wait(within);
  r.output = p.out() + p.err();
  return r;
}

TEST(UpnpInterop, UpnpcAcceptsTheTestGateway) {
  SKIP_WITHOUT_OWN_NAMESPACES();
  if (!executable(kUpnpc)) GTEST_SKIP() << "upnpc (Debian package miniupnpc) is not installed";
  NetLab net({.clientIPv4Route = true, .clientIPv6 = false});
  ASSERT_TRUE(net.ok());
  asio::io_context io;
  net.enterRouter();
  TestGateway gateway(io, NetLab::routerV4);
  const std::string location = gateway.locationURL();
  net.enterClient();  // upnpc runs where our client does
  // The gateway serves on a thread of its own while upnpc runs.
  auto work = asio::make_work_guard(io);
  std::thread serving([&io] { io.run(); });
  const Ran status = run(kUpnpc, {"-s"});  // with the SSDP search
  const Ran add = run(kUpnpc, {"-u", location, "-a", NetLab::clientV4, "8080", "8080", "TCP"});
  const Ran list = run(kUpnpc, {"-u", location, "-l"});
  const Ran del = run(kUpnpc, {"-u", location, "-d", "8080", "TCP"});
  work.reset();
  io.stop();
  serving.join();

  const std::string control = location.substr(0, location.rfind('/')) + "/ctl/IPConn";
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("Found valid IGD : " + control), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("Connection Type : IP_Routed"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("ExternalIPAddress = " + std::string(TestGateway::externalIP)), std::string::npos) << status.output;
  EXPECT_EQ(add.status, 0) << add.output;
  EXPECT_NE(add.output.find("external " + std::string(TestGateway::externalIP) + ":8080 TCP is redirected to internal 10.77.0.2:8080"),
            std::string::npos)
      << add.output;
  EXPECT_NE(list.output.find("TCP  8080->10.77.0.2:8080  'libminiupnpc'"), std::string::npos) << list.output;
  EXPECT_NE(del.output.find("UPNP_DeletePortMapping() returned : 0"), std::string::npos) << del.output;

  // What upnpc sent reads as our client's calls do.
  ASSERT_FALSE(gateway.searches().empty());
  EXPECT_NE(gateway.searches()[0].find("M-SEARCH * HTTP/1.1\r\n"), std::string::npos);
  const SoapCall* mapping = nullptr;
  for (const auto& call : gateway.calls())
    if (call.action() == "AddPortMapping") mapping = &call;
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->target, "/ctl/IPConn");
  EXPECT_EQ(mapping->argument("NewExternalPort"), "8080");
  EXPECT_EQ(mapping->argument("NewInternalClient"), NetLab::clientV4);
  EXPECT_EQ(gateway.calls().back().action(), "DeletePortMapping");
}

// The nftables chains that miniupnpd fills (its defaults: table inet
// filter, chains miniupnpd, prerouting_miniupnpd, postrouting_miniupnpd).
constexpr const char* kRuleset = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

struct TempDir {
  TempDir() {
    char templ[] = "/tmp/fwupnpXXXXXX";
    if (mkdtemp(templ) != nullptr) path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  std::string path;
};

TEST(UpnpInterop, MappingOnMiniupnpd) {
  SKIP_WITHOUT_OWN_NAMESPACES();
  if (!executable(kMiniupnpd)) GTEST_SKIP() << "miniupnpd (Debian package miniupnpd) is not installed";
  if (!executable(kNft)) GTEST_SKIP() << "nft (Debian package nftables) is not installed";
  if (const Ran version = run(kMiniupnpd, {"--version"}, 5s); version.output.find("nftables") == std::string::npos)
    GTEST_SKIP() << "this miniupnpd does not use nftables: " << version.output;
  NetLab net({.clientIPv4Route = true, .clientIPv6 = false});
  ASSERT_TRUE(net.ok());
  // miniupnpd wants a public external address; this one lives on an uplink
  // inside the router namespace that leads nowhere.
  ASSERT_TRUE(net.addRouterUplink("11.0.0.7/24"));
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string rules = dir.file("rules.nft", kRuleset);
  const std::string conf = dir.file("miniupnpd.conf", "ext_ifname=" + net.uplink() +
                                                          "\n"
                                                          "listening_ip=" + NetLab::routerV4 +
                                                          "\n"
                                                          "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                                                          "uuid=6d1f0e2a-0000-4000-8000-000000000002\n"
                                                          "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                                          "deny 0-65535 0.0.0.0/0 0-65535\n");
  net.enterRouter();
  if (const Ran nft = run(kNft, {"-f", rules}, 5s); nft.status != 0)
    GTEST_SKIP() << "nftables does not work inside a network namespace here: " << nft.output;
  ChildProcess daemon(kMiniupnpd, {"-d", "-f", conf, "-P", dir.path + "/miniupnpd.pid"});
  auto ruleset = [&] {
    net.enterRouter();
    const Ran r = run(kNft, {"list", "chain", "inet", "filter", "prerouting_miniupnpd"}, 5s);
    net.enterClient();
    return r.output;
  };
  net.enterClient();

  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    UpnpSettings s;
    s.ssdpDeadline = 500ms;
    std::string location;
    for (const auto until = Clock::now() + 5s; location.empty() && Clock::now() < until;)
      location = co_await ssdpDiscover(io.get_executor(), s);  // the daemon may still be starting
    EXPECT_NE(location, "") << daemon.err();
    if (location.empty()) co_return;
    const std::string control = co_await getControlURL(io.get_executor(), location, s);
    EXPECT_NE(control, "");
    const SoapFields entry = {{"NewRemoteHost", ""}, {"NewExternalPort", "8080"}, {"NewProtocol", "TCP"}};

    EXPECT_TRUE(co_await upnpOpen(io.get_executor(), 8080, 8080, NetLab::clientV4, "Tunnel-abc", s));
    EXPECT_TRUE(co_await soapCall(io.get_executor(), control, "GetSpecificPortMappingEntry", entry, s));
    EXPECT_NE(ruleset().find("dport 8080 dnat ip to 10.77.0.2:8080"), std::string::npos) << ruleset();
    // The daemon's permission rules refuse low ports: a real SOAP fault.
    EXPECT_FALSE(co_await upnpOpen(io.get_executor(), 80, 80, NetLab::clientV4, "Tunnel-abc", s));

    co_await upnpClose(io.get_executor(), 8080, s);
    EXPECT_FALSE(co_await soapCall(io.get_executor(), control, "GetSpecificPortMappingEntry", entry, s));
    EXPECT_EQ(ruleset().find("dport 8080"), std::string::npos) << ruleset();
  });
  daemon.signal(SIGTERM);
  daemon.wait(3s);
}

}  // namespace
}  // namespace ferrowyn::testing
