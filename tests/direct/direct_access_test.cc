// Direct access without the network: the address filter, the UPnP texts
// (search datagram, answers, descriptions, SOAP bodies), the proxy's path
// clean-up; the connectivity probe against loopback listeners, and the
// cancellation of the I/O against loopback peers that never answer.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <functional>
#include <vector>

#include "direct/address_discovery.h"
#include "direct/p2p_proxy.h"
#include "base/text_util.h"
#include "direct/upnp.h"
#include "support/co_test.h"
#include "support/hostile_descriptions.h"
#include "support/local_http_service.h"

namespace ferrowyn::testing {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Waits until `done()` holds, woken by `n`, at most `within`; returns done().
asio::awaitable<bool> waitUntil(Notifier& n, const std::function<bool()>& done, std::chrono::milliseconds within = 3s) {
  const auto deadline = Clock::now() + within;
  while (!done() && Clock::now() < deadline) co_await n.wait(deadline);
  co_return done();
}

TEST(AddressDiscovery, PublicIPv6Filter) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"", false},
      {"fe80::1c2d:3eff:fe4a:1", false},  // link-local
      {"::1", false},                     // loopback
      {"::1:2", false},                   // a prefix test: longer texts beginning with ::1 too
      {"fd12:3456::5", false},            // unique local
      {"fc00::1", false},
      {"::", false},  // unspecified
      {"2001:db8:1::23", true},
      {"2400:3200::1", true},
      {"::ffff:1.2.3.4", true},  // only the listed forms are rejected
      {"FE80::1", true},         // the tests are case-sensitive on the lower-case form
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicIPv6Text(c.text), c.accepted) << c.text;
}

TEST(AddressDiscovery, RouteQueriesFallBack) {
  asio::io_context io;
  runCo(io, [&]() -> asio::awaitable<void> {
    AddressDiscoverySettings s;
    // Loopback routes only: nothing leaves the machine.
    s.ipv4RouteProbe = "127.0.0.1";
    s.ipv6RouteProbe = "::1";
    EXPECT_EQ(co_await getLocalIP(io.get_executor(), s), "127.0.0.1");
    EXPECT_EQ(co_await getPublicIPv6(io.get_executor(), s), "");  // ::1 is filtered
    s.ipv4RouteProbe = "not-an-address";
    s.ipv6RouteProbe = "not-an-address";
    EXPECT_EQ(co_await getLocalIP(io.get_executor(), s), "127.0.0.1");
    EXPECT_EQ(co_await getPublicIPv6(io.get_executor(), s), "");
  });
}

bool haveIPv6Loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(AddressDiscovery, ConnectivityProbesInOrderUntilOneAccepts) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  asio::io_context io;
  const auto loop6 = asio::ip::make_address("::1");
  // A port that refuses: bound, never listening.
  tcp::acceptor refusing(io);
  refusing.open(tcp::v6());
  refusing.bind(tcp::endpoint(loop6, 0));
  const uint16_t closedPort = refusing.local_endpoint().port();
  tcp::acceptor second(io, tcp::endpoint(loop6, 0)), third(io, tcp::endpoint(loop6, 0));
  int acceptedSecond = 0;
  Notifier accepted(io.get_executor());
  auto acceptAll = [&](tcp::acceptor& a, int& n) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++n;
      accepted.notify();
    }
  };
  asio::co_spawn(io, acceptAll(second, acceptedSecond), asio::detached);

  runCo(io, [&]() -> asio::awaitable<void> {
    AddressDiscoverySettings s;
    s.probeTimeout = 2s;
    s.ipv6ProbeTargets = {{"::1", closedPort}, {"::1", second.local_endpoint().port()},
                          {"::1", third.local_endpoint().port()}};
    EXPECT_TRUE(co_await testIPv6Connectivity(io.get_executor(), s));
    EXPECT_TRUE(co_await waitUntil(accepted, [&] { return acceptedSecond > 0; }));
    EXPECT_EQ(acceptedSecond, 1);
    // The third was never tried: no connection waits in its queue.
    boost::system::error_code ec;
    third.non_blocking(true);
    third.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);

    s.ipv6ProbeTargets = {{"::1", closedPort}, {"::1", closedPort}, {"::1", closedPort}};
    EXPECT_FALSE(co_await testIPv6Connectivity(io.get_executor(), s));
  });
}

TEST(Upnp, SearchDatagramIsAnSsdpSearch) {
  // What gateways look for in it: one complete M-SEARCH request for "*",
  // the multicast group as host, the discover extension, a wait of a few
  // seconds at most, and the Internet Gateway Device as the search target.
  const std::string_view d = ssdpSearchRequest();
  http::request_parser<http::empty_body> p;
  boost::system::error_code ec;
  const size_t used = p.put(asio::buffer(d.data(), d.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(used, d.size());  // nothing after the blank line
  const auto& m = p.get();
  EXPECT_EQ(m.method_string(), "M-SEARCH");
  EXPECT_EQ(m.target(), "*");
  EXPECT_EQ(m.version(), 11);
  EXPECT_EQ(m["HOST"], "239.255.255.250:1900");
  EXPECT_EQ(m["MAN"], "\"ssdp:discover\"");
  EXPECT_EQ(m["ST"], "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  const std::string mx(m["MX"]);
  ASSERT_FALSE(mx.empty());
  ASSERT_EQ(mx.find_first_not_of("0123456789"), std::string::npos) << mx;
  EXPECT_GE(std::stoi(mx), 1);
  EXPECT_LE(std::stoi(mx), 5);
  EXPECT_EQ(std::distance(m.begin(), m.end()), 4);  // no other header
}

TEST(Upnp, LocationOfAnAnswer) {
  struct Case {
    std::string datagram;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION:   http://192.168.1.1/Desc.XML  \r\n\r\n", "http://192.168.1.1/Desc.XML"},
      {"HTTP/1.1 200 OK\r\nlocation:http://a/x\r\nLocation: http://b/y\r\n", "http://a/x"},  // the first one
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
      // A bare line feed does not end a line: the location hides in the status line.
      {"HTTP/1.1 200 OK\nLOCATION: http://a/x\n\n", std::nullopt},
      {"LOCATION: http://a/x", "http://a/x"},
      {"", std::nullopt},
      // Garbage around a usable line does not hide it; a name without its colon is no location.
      {std::string("\0\xff\xfe junk\r\nLOCATION: http://a/x\r\n\0", 33), "http://a/x"},
      {"HTTP/1.1 200 OK\r\nLOCATION http://a/x\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.datagram), c.location) << c.datagram;
}

std::string description(const std::string& rootName, const std::string& services) {
  return "<?xml version=\"1.0\"?><" + rootName + " xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>" +
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
         "<controlURL>/l3f</controlURL></service></serviceList>"
         "<deviceList><device><deviceList><device><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></" + rootName + ">";
}

std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

TEST(Upnp, ControlURLFromDescription) {
  const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    const char* what;
    std::string location;
    std::string body;
    std::string control;
  };
  const Case cases[] = {
      {"nested two devices deep", loc, description("root", service("WANIPConnection:1", "/ctl/IPConn")),
       "http://192.168.1.1:5000/ctl/IPConn"},
      {"version 2 also carries the marker", loc, description("root", service("WANIPConnection:2", "/ctl/v2")),
       "http://192.168.1.1:5000/ctl/v2"},
      {"absolute control URL kept", loc, description("root", service("WANIPConnection:1", "http://10.0.0.1:1/c")),
       "http://10.0.0.1:1/c"},
      {"PPP only", loc, description("root", service("WANPPPConnection:1", "/ctl/PPP")), ""},
      {"first match with a control URL", loc,
       description("root", service("WANIPConnection:1", "") + service("WANIPConnection:1", "/second")),
       "http://192.168.1.1:5000/second"},
      {"other document element: text search", loc,
       description("notroot", service("WANIPConnection:1", "/ctl/text")), "http://192.168.1.1:5000/ctl/text"},
      // Unclosed elements: the stretch starts at the "<serviceType" tag.
      {"broken XML: text search", loc,
       "<root><device><service><serviceType>WANIPConnection</serviceType><controlURL>/c</controlURL></service>",
       "http://192.168.1.1:5000/c"},
      {"text search, no closing service tag", loc,
       "<root><service><serviceType>WANIPConnection</serviceType><controlURL>/c</controlURL>", ""},
      {"text search, empty control path", loc,
       "<x><service><serviceType>WANIPConnection</serviceType><controlURL></controlURL></service></x>", ""},
      {"text search, tags reversed", loc,
       "<x><service><serviceType>WANIPConnection</serviceType></controlURL>/c<controlURL></service></x>", ""},
      {"unparsable location", "no url here", description("root", service("WANIPConnection:1", "/c")), ""},
      {"location without port", "http://gw.lan/d.xml", description("root", service("WANIPConnection:1", "/c")),
       "http://gw.lan/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(controlURLFromDescription(c.location, c.body), c.control) << c.what;
}

TEST(Upnp, DecodesTheRecordsRecursively) {
  const auto root = decodeDeviceDescription(description("root", service("WANIPConnection:1", " /padded ")));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->XMLName, "root");
  EXPECT_EQ(root->Device.Services.size(), 1u);
  ASSERT_EQ(root->Device.Devices.size(), 1u);
  ASSERT_EQ(root->Device.Devices[0].Devices.size(), 1u);
  EXPECT_EQ(findControlURL(*root), " /padded ");  // untrimmed
  EXPECT_FALSE(decodeDeviceDescription(description("notroot", "")));
  EXPECT_FALSE(decodeDeviceDescription("<root><device>"));
}

TEST(Upnp, HostileDescriptionsStayBounded) {
  // Far deeper than any gateway nests: neither the reader nor the record
  // search may take stack for each level. Past the depth that the records
  // follow, the text search still finds the service.
  const std::string deep = nestedDescription(100'000, "/ctl/deep");
  EXPECT_TRUE(decodeDeviceDescription(deep));
  EXPECT_EQ(controlURLFromDescription("http://gw/d.xml", deep), "http://gw/ctl/deep");
  EXPECT_EQ(controlURLFromDescription("http://gw/d.xml", nestedDescription(100'000, "")), "");

  // Entities declared in a DTD stay unexpanded references: no memory blow-up,
  // and the marker hidden in them is not found.
  const std::string laughs = billionLaughsDescription();
  const auto root = decodeDeviceDescription(laughs);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->Device.Services.size(), 1u);
  EXPECT_EQ(root->Device.Services[0].ServiceType, "&lol9;");
  EXPECT_EQ(controlURLFromDescription("http://gw/d.xml", laughs), "");
}

TEST(Upnp, SoapBodyAndEscaping) {
  EXPECT_EQ(soapBody("DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", "8080"}, {"NewProtocol", "TCP"}}),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol></u:DeletePortMapping></s:Body>"
            "</s:Envelope>");
  const std::string tricky = "Tunnel-a&b<c>\"d'</NewEnabled>";
  EXPECT_EQ(xmlEscape(tricky), "Tunnel-a&amp;b&lt;c&gt;&quot;d&apos;&lt;/NewEnabled&gt;");
  const std::string body = soapBody("AddPortMapping", {{"NewPortMappingDescription", tricky}, {"NewEnabled", "1"}});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str()));  // well-formed
  EXPECT_STREQ(doc.select_node("//NewPortMappingDescription").node().text().get(), tricky.c_str());
  EXPECT_STREQ(doc.select_node("//NewEnabled").node().text().get(), "1");
}

TEST(Upnp, ResolvesControlPaths) {
  struct Case {
    const char* location;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:6000/x", "http://192.168.1.1:6000/x"},
      {"http://[fe80::1]:80/d.xml", "/c", "http://[fe80::1]:80/c"},
      {"http://gw/d.xml", "ctl", "http://gwctl"},  // joined as is
      {"://missing-scheme/d.xml", "/c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveControlURL(c.location, c.path), c.url) << c.location << " " << c.path;
}

// UDP peers for SSDP searches on loopback: one hears the search and never
// answers, one answers with `location`.
asio::awaitable<void> hearSearches(udp::socket& s, std::function<void()> heard) {
  std::array<char, 2048> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    heard();
  }
}

asio::awaitable<void> answerSearches(udp::socket& s, std::string location) {
  const std::string answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                             "LOCATION: " + location + "\r\n\r\n";
  std::array<char, 2048> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
  }
}

bool isOperationAborted(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// The I/O of the negotiation runs in a coroutine that the client cancels
// (terminal cancellation) when its control connection ends. Against peers
// that never answer and time limits of a minute, each call must end at once
// when cancelled, and end by the cancellation: a call that returned "" or
// false instead would let the negotiation go on to its next step.
TEST(DirectAccessCancellation, EndsTheWaitingIOAtOnce) {
  asio::io_context io;
  const auto ex = io.get_executor();
  const auto loop4 = asio::ip::make_address("127.0.0.1");
  Notifier wake(ex);
  int heard = 0;  // what the silent peers have heard
  auto hear = [&] {
    ++heard;
    wake.notify();
  };

  // An HTTP peer that serves the description and never answers anything else.
  LocalHttpService gateway(io, [&](const SeenRequest& r) {
    if (r.method == "GET" && r.target == "/rootDesc.xml")
      return CannedResponse{200, {{"Content-Type", "text/xml"}}, description("root", service("WANIPConnection:1", "/ctl/IPConn"))};
    hear();
    CannedResponse silent;
    silent.behaviour = CannedResponse::Behaviour::hang;
    return silent;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
  udp::socket silentSsdp(io, udp::endpoint(loop4, 0)), answeringSsdp(io, udp::endpoint(loop4, 0));
  asio::co_spawn(io, hearSearches(silentSsdp, hear), asio::detached);
  asio::co_spawn(io, answerSearches(answeringSsdp, base + "/rootDesc.xml"), asio::detached);
  UpnpSettings unanswered;
  unanswered.ssdpGroup = "127.0.0.1";
  unanswered.ssdpPort = silentSsdp.local_endpoint().port();
  unanswered.ssdpDeadline = 60s;
  unanswered.httpTimeout = 60s;
  UpnpSettings answered = unanswered;
  answered.ssdpPort = answeringSsdp.local_endpoint().port();

  // A listener whose queue is full: a further handshake never completes.
  const bool ipv6 = haveIPv6Loopback();
  tcp::acceptor full(io);
  tcp::socket filler(io);
  AddressDiscoverySettings probes;
  if (ipv6) {
    full.open(tcp::v6());
    full.bind(tcp::endpoint(asio::ip::make_address("::1"), 0));
    full.listen(0);  // room for one
    filler.connect(full.local_endpoint());
    probes.ipv6ProbeTargets = {{"::1", full.local_endpoint().port()}};
    probes.probeTimeout = 60s;
  }

  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> call;
    bool peerHears;  // a peer above notices when the call has reached it
  };
  std::vector<Case> cases = {
      {"SSDP search", [&]() -> asio::awaitable<void> { co_await ssdpDiscover(ex, unanswered); }, true},
      {"description fetch",
       [&]() -> asio::awaitable<void> { co_await getControlURL(ex, base + "/silent.xml", answered); }, true},
      {"SOAP call",
       [&]() -> asio::awaitable<void> { co_await soapCall(ex, base + "/ctl/IPConn", "GetStatusInfo", {}, answered); },
       true},
      {"mapping, searching",
       [&]() -> asio::awaitable<void> { co_await upnpOpen(ex, 8080, 8080, "127.0.0.1", "Tunnel-abc", unanswered); },
       true},
      {"mapping, in the SOAP call",
       [&]() -> asio::awaitable<void> { co_await upnpOpen(ex, 8080, 8080, "127.0.0.1", "Tunnel-abc", answered); },
       true},
      {"removing the mapping, in the SOAP call",
       [&]() -> asio::awaitable<void> { co_await upnpClose(ex, 8080, answered); }, true},
  };
  if (ipv6)
    cases.push_back({"IPv6 connectivity probe",
                     [&]() -> asio::awaitable<void> { co_await testIPv6Connectivity(ex, probes); }, false});

  runCo(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Shared with the task, which outlives this round when it fails to end.
      struct Run {
        bool started = false, ended = false;
        std::exception_ptr error;
        asio::cancellation_signal cancel;
      };
      auto run = std::make_shared<Run>();
      const int heardBefore = heard;
      asio::co_spawn(
          ex,
          [run, &wake, call = c.call]() -> asio::awaitable<void> {
            run->started = true;
            wake.notify();
            co_await call();
          },
          asio::bind_cancellation_slot(run->cancel.slot(), [run, &wake](std::exception_ptr e) {
            run->ended = true;
            run->error = e;
            wake.notify();
          }));
      EXPECT_TRUE(co_await waitUntil(wake, [&] { return run->started && (!c.peerHears || heard > heardBefore); }));
      EXPECT_FALSE(run->ended);

      run->cancel.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(co_await waitUntil(wake, [&] { return run->ended; }, 1s)) << "still running a second after";
      EXPECT_TRUE(isOperationAborted(run->error)) << "ended without the cancellation's exception";
    }
  });
}

TEST(P2PProxyPaths, CleanPathRedirects) {
  struct Case {
    const char* target;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"/", std::nullopt},
      {"/app/page?x=1", std::nullopt},
      {"/app/", std::nullopt},
      {"//a", "/a"},
      {"/a//b/?q=1&r=2", "/a/b/?q=1&r=2"},
      {"/a/./b", "/a/b"},
      {"/a/../b?x=1", "/b?x=1"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.?", "/a"},  // an empty query is not kept
      {"*", std::nullopt},
      {"http://h/a//b", std::nullopt},  // not a path
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPathRedirect(c.target), c.location) << c.target;
}

TEST(P2PProxyPaths, HostPortForm) {
  EXPECT_EQ(joinHostPort("::", 8080), "[::]:8080");
  EXPECT_EQ(joinHostPort("0.0.0.0", 8080), "0.0.0.0:8080");
  EXPECT_EQ(joinHostPort("localhost", 3000), "localhost:3000");
}

}  // namespace
}  // namespace ferrowyn::testing
