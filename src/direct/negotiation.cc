// Direct-path negotiation: after each welcome, offer the local service
// without the tunnel server, over a public IPv6 address of the machine or a
// UPnP-mapped IPv4 port of the router, through the direct-access proxy; report
// the outcome in "p2p_info". stopP2P undoes it when the channel ends.
#include "client/tunnel_client.h"

namespace ferrowyn {

namespace {

std::string modeLabel(const std::string& mode) {
  if (mode == "ipv6") return "IPv6 直连";
  if (mode == "upnp") return "UPnP IPv4";
  if (mode == "dual") return "IPv6 + UPnP 双栈";
  return mode;
}

Message p2pURL(const std::string& url, const char* type) { return {{"url", url}, {"type", type}}; }

}  // namespace

asio::awaitable<void> TunnelClient::tryP2P(std::shared_ptr<CancelContext>) {
  auto self = shared_from_this();
  const DirectAccessSettings s = p2pSettings;
  const std::string port = std::to_string(P2PPort);
  const std::string localIP = co_await getLocalIP(ex_, s.discovery);
  // The tunnel code names the mapping; nothing of the key ever does.
  const std::string desc = "Tunnel-" + tunnelCode;

  bool ipv6OK = false;
  bool upnpOK = false;
  std::string ipv6URL, ipv4URL;

  const std::string ipv6Addr = co_await getPublicIPv6(ex_, s.discovery);
  if (ipv6Addr.empty()) {
    say("  [P2P] 未检测到公网 IPv6 地址\n");
  } else {
    say("  [P2P] 检测到公网 IPv6: " + ipv6Addr + "\n");
    if (!co_await testIPv6Connectivity(ex_, s.discovery)) {
      say("  [P2P] IPv6 连通性测试: 失败 (IPv6 不可达)\n");
    } else {
      say("  [P2P] IPv6 连通性测试: 通过\n");
      p2pProxy = NewP2PProxy(ex_, "::", P2PPort, LocalHost, LocalPort, tunnelCode, s.proxy);
      if (const Error err = p2pProxy->Start()) {
        say("  [P2P] IPv6 代理启动失败: " + err.text() + "\n");
        co_await p2pProxy->Stop();
        p2pProxy.reset();
      } else {
        ipv6URL = "http://[" + ipv6Addr + "]:" + port;
        say("  [P2P] IPv6 直连就绪: " + ipv6URL + "\n");
        ipv6OK = true;
      }
    }
  }

  if (!ipv6OK) {
    if (publicIP.empty()) {
      say("  [P2P] 无法获取公网 IPv4 地址，跳过 UPnP\n");
    } else {
      say("  [P2P] 尝试 UPnP IPv4 端口映射...\n");
      say("  [P2P] 公网 IPv4: " + publicIP + "\n");
      say("  [P2P] 局域网 IP:  " + localIP + "\n");
      say("  [P2P] 映射: " + publicIP + ":" + port + " -> " + localIP + ":" + port + "\n");
      if (!co_await upnpOpen(ex_, P2PPort, P2PPort, localIP, desc, s.upnp)) {
        say("  [P2P] UPnP 失败 (路由器未开启 UPnP 或处于 CGNAT)\n");
      } else if (p2pProxy) {
        // A proxy of an earlier negotiation on this channel still runs.
      } else {
        p2pProxy = NewP2PProxy(ex_, "0.0.0.0", P2PPort, LocalHost, LocalPort, tunnelCode, s.proxy);
        if (const Error err = p2pProxy->Start()) {
          say("  [P2P] UPnP 代理启动失败: " + err.text() + "\n");
          co_await upnpClose(ex_, P2PPort, s.upnp);
        } else {
          ipv4URL = "http://" + publicIP + ":" + port;
          upnpOpened = true;
          say("  [P2P] UPnP 端口映射成功!\n");
          say("  [P2P] 直连地址: " + ipv4URL + "\n");
          upnpOK = true;
        }
      }
    }
  } else if (!publicIP.empty()) {
    // IPv4 visitors reach the IPv6 proxy too: its listener is dual-stack.
    say("  [P2P] IPv6 已成功，尝试额外开启 UPnP IPv4 (给纯 IPv4 访问者)...\n");
    if (co_await upnpOpen(ex_, P2PPort, P2PPort, localIP, desc + "-v4", s.upnp)) {
      ipv4URL = "http://" + publicIP + ":" + port;
      upnpOpened = true;
      say("  [P2P] UPnP IPv4 额外映射成功: " + ipv4URL + "\n");
      upnpOK = true;
    } else {
      say("  [P2P] UPnP IPv4 额外映射失败 (纯 IPv4 访问者将通过服务器中转)\n");
    }
  }

  Message urls = Message::array();
  if (ipv6OK) urls.push_back(p2pURL(ipv6URL, "ipv6"));
  if (upnpOK) urls.push_back(p2pURL(ipv4URL, "upnp"));
  p2pMode = ipv6OK && upnpOK ? "dual" : ipv6OK ? "ipv6" : upnpOK ? "upnp" : "relay";
  p2pOK = !urls.empty();

  const Message info = {{"type", "p2p_info"}, {"urls", p2pOK ? urls : Message(nullptr)}, {"mode", p2pMode}};
  co_await sendJSON(info);

  if (!p2pOK) {
    say("  [传输] P2P 直连均失败，回退为服务器中转 (所有流量经服务器转发)\n");
    co_return;
  }
  say("  [传输] 通道: P2P直连 (" + modeLabel(p2pMode) + ")\n");
}

asio::awaitable<void> TunnelClient::stopP2P() {
  auto self = shared_from_this();
  if (auto proxy = std::move(p2pProxy)) {
    p2pProxy.reset();
    co_await proxy->Stop();
  }
  if (upnpOpened && P2PPort > 0) {
    upnpOpened = false;
    co_await upnpClose(ex_, P2PPort, p2pSettings.upnp);
    say("  [P2P] 已清理 UPnP 端口映射\n");
  }
  p2pOK = false;
  upnpOpened = false;
  p2pMode = "relay";
}

}  // namespace ferrowyn
