/*
 * Negotiates direct access to the tunnel: IPv6 is tried first, then a UPnP mapping, either as the
 * replacement or as an addition for IPv4 visitors. tryP2P drives the attempts, each of which
 * yields a URL or an empty string, and report turns the two results into a mode and sends it over
 * the channel. The running proxy and the mapping flag outlive the negotiation, so stopP2P can undo
 * them. Proxies that still have visitors then wait in stopped_ until finish shuts them down.
 */
#include "direct/negotiation.h"

#include <algorithm>

namespace ferrowyn {

namespace {

// Labels are for the printed line only; the channel gets the short mode. An unlisted mode is shown
// as it stands.
std::string modeLabel(const std::string& mode) {
  if (mode == "ipv6") return "IPv6 直连";
  if (mode == "upnp") return "UPnP IPv4";
  if (mode == "dual") return "IPv6 + UPnP 双栈";
  return mode;
}

}  // namespace

DirectAccess::DirectAccess(asio::any_io_executor ex, DirectAccessConfig config, DirectAccessSettings settings,
                           Printer print)
    : ex_(std::move(ex)), config_(std::move(config)), settings_(std::move(settings)), print_(std::move(print)) {}

// Reads tunnelCode_, so tryP2P must have stored the code before a proxy is built.
std::shared_ptr<P2PProxy> DirectAccess::newProxy(const char* listenHost) {
  auto proxy = NewP2PProxy(ex_, listenHost, config_.p2pPort, config_.localHost, config_.localPort, tunnelCode_,
                           settings_.proxy);
  // The reporter holds its own copy of the printer, so it doesn't depend on this object's
  // lifetime.
  proxy->setReporter([p = print_](std::string_view what) { p("  [P2P] 代理任务异常: " + std::string(what) + "\n"); });
  return proxy;
}

asio::awaitable<void> DirectAccess::tryP2P(std::shared_ptr<Channel> channel, std::string publicIP,
                                           std::string tunnelCode) {
  tunnelCode_ = tunnelCode;
  const std::string localIP = co_await getLocalIP(ex_, settings_.discovery);
  // The tunnel code names the mapping; nothing of the key ever does.
  const std::string desc = "Tunnel-" + tunnelCode;

  Outcome outcome;
  outcome.ipv6URL = co_await tryIPv6();
  // Without IPv6, tryUPnP runs even when publicIP is empty, because it prints why it gives up. The
  // extra mapping is simply skipped in that case.
  if (outcome.ipv6URL.empty())
    outcome.ipv4URL = co_await tryUPnP(publicIP, localIP, desc);
  else if (!publicIP.empty())
    outcome.ipv4URL = co_await tryExtraUPnP(publicIP, localIP, desc);
  co_await report(*channel, outcome);
}

// A public IPv6 address that reaches the internet, and the proxy on "::"
// (dual-stack, so IPv4 visitors reach it too). The direct URL, or "".
asio::awaitable<std::string> DirectAccess::tryIPv6() {
  const std::string ipv6Addr = co_await getPublicIPv6(ex_, settings_.discovery);
  if (ipv6Addr.empty()) {
    print_("  [P2P] 未检测到公网 IPv6 地址\n");
    co_return "";
  }
  print_("  [P2P] 检测到公网 IPv6: " + ipv6Addr + "\n");
  // Having a public address doesn't prove that traffic gets out, so a proxy is started only after
  // a probe target has answered.
  if (!co_await testIPv6Connectivity(ex_, settings_.discovery)) {
    print_("  [P2P] IPv6 连通性测试: 失败 (IPv6 不可达)\n");
    co_return "";
  }
  print_("  [P2P] IPv6 连通性测试: 通过\n");
  p2pProxy = newProxy("::");
  if (const Error err = p2pProxy->Start()) {
    print_("  [P2P] IPv6 代理启动失败: " + err.text() + "\n");
    // The member is emptied before the wait, so that tryUPnP, which runs next, finds no proxy and
    // can start its own.
    auto proxy = std::move(p2pProxy);
    p2pProxy.reset();
    co_await proxy->Stop();
    co_return "";
  }
  const std::string url = "http://[" + ipv6Addr + "]:" + std::to_string(config_.p2pPort);
  print_("  [P2P] IPv6 直连就绪: " + url + "\n");
  co_return url;
}

// Without IPv6: a UPnP mapping of the port on the router and the proxy on
// "0.0.0.0". The direct URL, or "".
asio::awaitable<std::string> DirectAccess::tryUPnP(const std::string& publicIP, const std::string& localIP,
                                                   const std::string& desc) {
  if (publicIP.empty()) {
    print_("  [P2P] 无法获取公网 IPv4 地址，跳过 UPnP\n");
    co_return "";
  }
  const std::string port = std::to_string(config_.p2pPort);
  print_("  [P2P] 尝试 UPnP IPv4 端口映射...\n");
  print_("  [P2P] 公网 IPv4: " + publicIP + "\n");
  print_("  [P2P] 局域网 IP:  " + localIP + "\n");
  print_("  [P2P] 映射: " + publicIP + ":" + port + " -> " + localIP + ":" + port + "\n");
  // External and internal port are the same, which is why the URL below can use p2pPort.
  if (!co_await upnpOpen(ex_, config_.p2pPort, config_.p2pPort, localIP, desc, settings_.upnp)) {
    print_("  [P2P] UPnP 失败 (路由器未开启 UPnP 或处于 CGNAT)\n");
    co_return "";
  }
  // A proxy of an earlier negotiation on this channel still runs.
  if (p2pProxy) co_return "";
  p2pProxy = newProxy("0.0.0.0");
  if (const Error err = p2pProxy->Start()) {
    print_("  [P2P] UPnP 代理启动失败: " + err.text() + "\n");
    // upnpOpened isn't set yet, so stopP2P would not remove this mapping; it has to be closed
    // here.
    co_await upnpClose(ex_, config_.p2pPort, settings_.upnp);
    co_return "";
  }
  const std::string url = "http://" + publicIP + ":" + port;
  // Set only once both the mapping and the proxy are up; from here on stopP2P owes the router a
  // close.
  upnpOpened = true;
  print_("  [P2P] UPnP 端口映射成功!\n");
  print_("  [P2P] 直连地址: " + url + "\n");
  co_return url;
}

// With IPv6: an extra mapping for IPv4-only visitors, who reach the same
// dual-stack proxy. The direct URL, or "".
asio::awaitable<std::string> DirectAccess::tryExtraUPnP(const std::string& publicIP, const std::string& localIP,
                                                        const std::string& desc) {
  print_("  [P2P] IPv6 已成功，尝试额外开启 UPnP IPv4 (给纯 IPv4 访问者)...\n");
  // No proxy is started here, since the one from tryIPv6 already listens on this port. A failure
  // costs only the IPv4 URL and leaves the IPv6 one valid.
  if (!co_await upnpOpen(ex_, config_.p2pPort, config_.p2pPort, localIP, desc + "-v4", settings_.upnp)) {
    print_("  [P2P] UPnP IPv4 额外映射失败 (纯 IPv4 访问者将通过服务器中转)\n");
    co_return "";
  }
  const std::string url = "http://" + publicIP + ":" + std::to_string(config_.p2pPort);
  upnpOpened = true;
  print_("  [P2P] UPnP IPv4 额外映射成功: " + url + "\n");
  co_return url;
}

asio::awaitable<void> DirectAccess::report(Channel& channel, const Outcome& outcome) {
  const bool ipv6OK = !outcome.ipv6URL.empty();
  const bool upnpOK = !outcome.ipv4URL.empty();
  std::vector<msg::P2pURL> urls;
  if (ipv6OK) urls.push_back({outcome.ipv6URL, "ipv6"});
  if (upnpOK) urls.push_back({outcome.ipv4URL, "upnp"});
  p2pMode = ipv6OK && upnpOK ? "dual" : ipv6OK ? "ipv6" : upnpOK ? "upnp" : "relay";
  // Taken before `urls` is moved into the message below.
  p2pOK = !urls.empty();

  msg::P2pInfo info{p2pMode, std::nullopt};
  if (p2pOK) info.urls = std::move(urls);
  // Sent in relay mode too, with no URL list, so the other end learns the outcome either way.
  co_await channel.sendJSON(info);

  if (!p2pOK) {
    print_("  [传输] P2P 直连均失败，回退为服务器中转 (所有流量经服务器转发)\n");
    co_return;
  }
  print_("  [传输] 通道: P2P直连 (" + modeLabel(p2pMode) + ")\n");
}

asio::awaitable<void> DirectAccess::stopP2P() {
  if (auto proxy = std::move(p2pProxy)) {
    p2pProxy.reset();
    co_await proxy->Stop();
    // Visitors may remain after Stop; keeping the proxy lets finish wait for them or end them.
    if (proxy->activeVisitors() > 0) stopped_.push_back(std::move(proxy));
  }
  // Also drops proxies kept by earlier calls whose visitors have since left.
  std::erase_if(stopped_, [](const std::shared_ptr<P2PProxy>& p) { return p->activeVisitors() == 0; });
  if (upnpOpened && config_.p2pPort > 0) {
    // Cleared before the wait, so a second stopP2P entered meanwhile doesn't close the mapping
    // again.
    upnpOpened = false;
    co_await upnpClose(ex_, config_.p2pPort, settings_.upnp);
    print_("  [P2P] 已清理 UPnP 端口映射\n");
  }
  p2pOK = false;
  upnpOpened = false;
  p2pMode = "relay";
}

// The current proxy joins those already stopped, and each in turn gets the whole of `within`, so
// the total wait can grow with their number. The mapping is left to stopP2P.
asio::awaitable<void> DirectAccess::finish(std::chrono::milliseconds within) {
  if (p2pProxy) stopped_.push_back(std::move(p2pProxy));
  p2pProxy.reset();
  for (auto& proxy : stopped_) co_await proxy->Shutdown(within);
  stopped_.clear();
}

}  // namespace ferrowyn
