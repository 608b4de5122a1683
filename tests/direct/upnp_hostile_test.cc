// A broken or hostile gateway against the whole negotiation: garbage and
// oversized SSDP answers, locations that lead nowhere, descriptions that are
// malformed, deep, enormous, endless, compressed or full of entities, SOAP
// faults and gateways that stall. Each must end in relay mode with the usual
// lines, within the time-outs, with no connection or socket left open and no
// mapping recorded.
#include <gtest/gtest.h>

#include <functional>

#include "direct/upnp.h"
#include "support/hostile_descriptions.h"
#include "support/local_http_service.h"
#include "support/p2p_lab.h"
#include "support/test_gateway.h"

namespace ferrowyn::testing {
namespace {

// The gateway's own description behind `padding` blank bytes in a comment.
std::string paddedDescription(size_t padding) {
  const std::string plain = TestGateway::defaultDescription();
  // An XML declaration may stand only at the very start of a document, so the padding goes right
  // behind it; the 2 steps over "?>". This relies on the default description beginning with a
  // declaration.
  const size_t declEnd = plain.find("?>") + 2;
  return plain.substr(0, declEnd) + "<!--" + std::string(padding, ' ') + "-->" + plain.substr(declEnd);
}

HttpBehaviour raw(std::string answer) { return {HttpBehaviour::Kind::raw, std::move(answer)}; }

std::string rawAnswer(const std::string& status, const std::string& headers, const std::string& body) {
  // `headers` must be empty or end with a line break, because Content-Length follows it directly.
  // The length is that of the body as passed in, so for a gzip body it is the compressed size, as
  // HTTP requires.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Hostile {
  const char* what;
  // Changes just the behaviour under test; the loop restores a well-behaved gateway before each
  // call.
  std::function<void(TestGateway&)> setup;
};

TEST(UpnpHostileNetns, EveryBrokenGatewayEndsInRelayMode) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab net({.clientIPv4Route = true, .clientIPv6 = false});
  ASSERT_TRUE(net.ok());
  net.enterClient();
  // One client goes through all the cases, so a socket or a mapping left over from one of them
  // shows up in the checks of the next.
  Harness h;
  net.enterRouter();
  TestGateway gateway(h.io, NetLab::routerV4);
  net.enterClient();
  h.client = directClient(h, 9, 8080);
  // The silent, endless and trickling cases may use up these times in full. 400 ms and 500 ms keep
  // them well within the 5 s the loop waits for a message.
  h.client->p2pSettings.upnp.ssdpDeadline = 400ms;
  h.client->p2pSettings.upnp.httpTimeout = 500ms;
  // Far more than any gateway writes, and more than the client takes.
  const size_t huge = 16 << 20;
  const std::string gatewayHost = std::string("http://") + NetLab::routerV4;

  // The order and the number of entries matter: the socket baseline is taken after the first case,
  // and exactly two cases get as far as a SOAP call, which the count after the loop relies on.
  const Hostile cases[] = {
      {"a location where nothing listens",
       [&](TestGateway& g) {
         g.setSsdpReplies({"HTTP/1.1 200 OK\r\nLOCATION: " + gatewayHost + ":1/rootDesc.xml\r\n\r\n"});
       }},
      {"garbage answers",
       [](TestGateway& g) {
         // The length 16 is given because the text begins with a zero byte, where a plain C string
         // would end. The second answer has no colon after LOCATION, and the third is a lone
         // newline.
         g.setSsdpReplies({std::string("\0\xff\xfe\x01 garbage\r\n\r\n", 16), "HTTP/1.1 200 OK\r\nLOCATION http://x/\r\n\r\n",
                           std::string(1, '\n')});
       }},
      {"an answer longer than the receive buffer, its location past 2048 bytes",
       [](TestGateway& g) {
         // What does not fit the receive buffer is lost with a UDP datagram, so the location, good
         // in itself, never reaches the client.
         g.setSsdpReplies({"HTTP/1.1 200 OK\r\nX-Padding: " + std::string(3000, 'a') + "\r\nLOCATION: " +
                           g.locationURL() + "\r\n\r\n"});
       }},
      {"an answer without a location",
       [](TestGateway& g) {
         g.setSsdpReplies({"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                           "USN: uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n"});
       }},
      {"a location whose port does not parse",
       [&](TestGateway& g) {
         // A port ends at 65535, so 99999 has to be turned down when the URL is read, before any
         // connection is made.
         g.setSsdpReplies({"HTTP/1.1 200 OK\r\nLOCATION: " + gatewayHost + ":99999/rootDesc.xml\r\n\r\n"});
       }},
      {"a location without a scheme",
       [](TestGateway& g) { g.setSsdpReplies({"HTTP/1.1 200 OK\r\nLOCATION: rootDesc.xml\r\n\r\n"}); }},
      {"a description that is not well-formed and names no service",
       [](TestGateway& g) {
         // Both faults are needed: a lenient parser might accept the unclosed tags, but would
         // still find no WAN connection service to call.
         g.setDescription("<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
                          "Layer3Forwarding:1</serviceType><controlURL>/l3f</service></device>");
       }},
      {"a description nested 20000 devices deep", [](TestGateway& g) { g.setDescription(nestedDescription(20'000, "")); }},
      {"billion laughs", [](TestGateway& g) { g.setDescription(billionLaughsDescription()); }},
      {"the service behind 16 MiB of padding",
       [&](TestGateway& g) { g.setDescription(paddedDescription(huge)); }},
      {"a description that never ends",
       [](TestGateway& g) { g.setDescriptionBehaviour({HttpBehaviour::Kind::endless, ""}); }},
      {"a gzip description, unasked for, the service behind 32 MiB of padding",
       [&](TestGateway& g) {
         // Blanks compress to a tiny fraction of their size, so a limit on received bytes alone
         // would not stop a client that unpacks them.
         g.setDescriptionBehaviour(
             raw(rawAnswer("200 OK", "Content-Encoding: gzip\r\n", gzipBytes(paddedDescription(2 * huge)))));
       }},
      {"a description that never comes", [](TestGateway& g) { g.setDescriptionBehaviour({HttpBehaviour::Kind::silent, ""}); }},
      {"a description that trickles in", [](TestGateway& g) { g.setDescriptionBehaviour({HttpBehaviour::Kind::trickle, ""}); }},
      {"a SOAP fault",
       [](TestGateway& g) {
         // Search and description are left intact here, so the client really gets to the SOAP call
         // and has to cope with its refusal.
         g.setSoapBehaviour(raw(rawAnswer(
             "500 Internal Server Error", "",
             "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
             "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
             "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode><errorDescription>"
             "ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>")));
       }},
      {"a SOAP answer that never comes", [](TestGateway& g) { g.setSoapBehaviour({HttpBehaviour::Kind::silent, ""}); }},
  };

  // The same block for every case: the printed lines do not tell at which step the gateway failed.
  const std::string failed = "  [P2P] 未检测到公网 IPv6 地址\n"
                             "  [P2P] 尝试 UPnP IPv4 端口映射...\n"
                             "  [P2P] 公网 IPv4: 203.0.113.7\n"
                             "  [P2P] 局域网 IP:  10.77.0.2\n"
                             "  [P2P] 映射: 203.0.113.7:8080 -> 10.77.0.2:8080\n"
                             "  [P2P] UPnP 失败 (路由器未开启 UPnP 或处于 CGNAT)\n"
                             "  [传输] P2P 直连均失败，回退为服务器中转 (所有流量经服务器转发)\n";
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    std::shared_ptr<ServerConnection> conn;
    int baseline = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Hostile& c = cases[i];
      // Settings on the gateway outlast a case, so all four are put back before setup() changes
      // the ones it needs.
      gateway.setSsdpReplies({gateway.ssdpAnswer()});
      gateway.setDescription(TestGateway::defaultDescription());
      gateway.setDescriptionBehaviour({});
      gateway.setSoapBehaviour({});
      c.setup(gateway);
      // The gateway's counter is never reset, so the difference from here gives the bytes of this
      // case alone.
      const uint64_t writtenBefore = gateway.bytesWritten();
      // A new control channel for each case: the negotiation runs on every welcome.
      if (conn) conn->drop();
      conn = co_await h.server.nextConnection(5s);
      co_await conn->sendText(kWelcome);
      co_await conn->nextOfType("client_info");
      EXPECT_EQ((co_await conn->nextMessage(5s)).data, "{\"mode\":\"relay\",\"type\":\"p2p_info\",\"urls\":null}\n")
          << c.what;
      const std::string seen = co_await h.out.waitFor("(所有流量经服务器转发)\n", 5s);
      EXPECT_TRUE(seen.ends_with(failed)) << c.what << "\n" << seen;

      // The client has closed every connection to the gateway, and holds
      // no socket more than after the first case.
      const bool allClosed = co_await gateway.waitAllClosed(2s);
      EXPECT_TRUE(allClosed) << c.what << ": " << gateway.openConnections() << " open";
      // The gateway may write more than the client reads, since socket buffers take up the
      // surplus. The bound of 64 MiB therefore lies well above the 16 MiB of the largest plain
      // description and catches reading without a limit.
      EXPECT_LT(gateway.bytesWritten() - writtenBefore, uint64_t{64} << 20) << c.what << ": read far past the limit";
      // Taken after the first case, not before it, so that descriptors the running client keeps
      // open, such as its control channel, are already counted.
      if (i == 0) baseline = openFileDescriptors();
      EXPECT_EQ(openFileDescriptors(), baseline) << c.what;
    }
    EXPECT_EQ(gateway.calls().size(), 2u);  // the two SOAP cases, and no removal: nothing was recorded

    // Broken answers ahead of a good one do not end the search.
    gateway.setSsdpReplies({std::string("\0garbage", 8), "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(3000, 'a') +
                                                             "\r\nLOCATION: http://x/\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", gateway.ssdpAnswer()});
    // The good answer comes last, behind garbage, a location past the receive buffer and an answer
    // with no location. A search that gave up at the first unusable reply would not return this
    // URL.
    EXPECT_EQ(co_await ssdpDiscover(h.io.get_executor(), h.client->p2pSettings.upnp), gateway.locationURL());
    co_await h.stop();
    EXPECT_EQ(h.out.text().find("已清理 UPnP"), std::string::npos);
  }, 60s);
}

}  // namespace
}  // namespace ferrowyn::testing
