// Service registration: each connection opens with the server's welcome,
// after which the client describes its local service and registers its
// subdomain, TCP ports and dedicated HTTP port, in that order.
#include "client/tunnel_client.h"

namespace ferrowyn {

namespace {

constexpr std::chrono::seconds kSubdomainWait{10};

// A copy of the named members, each as received (absent ones as null).
Message copyMembers(const Message& msg, std::initializer_list<const char*> names) {
  Message out = Message::object();
  for (const char* name : names) {
    const Message* v = findMember(msg, name);
    out[name] = v ? *v : Message(nullptr);
  }
  return out;
}

// The status task of one connection: it only waits, until the next welcome
// or Close fires its signal.
asio::awaitable<void> statusTask(std::shared_ptr<OneShot> done) { co_await done->wait(); }

}  // namespace

asio::awaitable<void> TunnelClient::handleConnected(std::shared_ptr<CancelContext> ctx, const Message& msg) {
  const std::string publicURL = textMember(msg, "public_url");
  tunnelCode = textMember(msg, "tunnel_code");
  publicIP = textMember(msg, "client_ip");
  say("  [OK] 隧道已建立\n  [OK] 隧道编码: " + tunnelCode + "\n  [OK] 代理网址: " + publicURL + "\n");

  // The registrations below belong to the connection that welcomed us.
  const std::shared_ptr<ControlSocket> conn = ws;

  const Message info = {{"type", "client_info"}, {"local_port", LocalPort}, {"local_host", LocalHost}};
  co_await sendJSON(info);

  // Runs here, on the read loop: nothing else is read until it is done.
  if (P2P) co_await tryP2P(ctx);

  if (statusDone) statusDone->fire();
  statusDone = std::make_shared<OneShot>(ex_);
  spawnTask(statusTask(statusDone));

  std::shared_ptr<OneShot> ready;
  if (!Subdomain.empty()) {
    ready = subdomainReady = std::make_shared<OneShot>(ex_);
    const Message reg = {
        {"type", "subdomain_register"}, {"subdomain", Subdomain}, {"local_port", LocalPort}, {"tcp_default", TCPDefault}};
    co_await sendJSON(reg);
  }
  spawnTask(registrationTask(conn, std::move(ready)));
}

asio::awaitable<void> TunnelClient::registrationTask(std::shared_ptr<ControlSocket> conn,
                                                     std::shared_ptr<OneShot> ready) {
  auto self = shared_from_this();
  const auto stillCurrent = [&] { return conn && ws == conn; };
  if (!TCPPorts.empty() && !declaredServices_.empty()) {
    // TCP ports are registered once the subdomain is confirmed, so that the
    // server can place them under it.
    if (ready && !co_await ready->wait(kSubdomainWait)) {
      if (!stillCurrent()) co_return;
      say("  [警告] 子域名注册超时，继续TCP注册\n");
    }
    const Message reg = {{"type", "tcp_register"}, {"services", declaredServices_}};
    if (co_await sendOn(conn, false, encodeJSON(reg))) co_return;
  }
  if (HTTPPortMode) {
    const Message reg = {{"type", "http_port_register"}, {"local_port", LocalPort}};
    co_await sendOn(conn, false, encodeJSON(reg));
  }
}

void TunnelClient::handleSubdomainRegistered(const Message& msg) {
  subdomainInfo = copyMembers(msg, {"subdomain", "local_port", "subdomain_url"});
  say("  [子域名] localhost:" + std::to_string(toInt(msg, "local_port")) + " -> " + textMember(msg, "subdomain_url") +
      "\n");
  if (subdomainReady) subdomainReady->fire();
}

void TunnelClient::handleHTTPPortRegistered(const Message& msg) {
  if (const std::string error = textMember(msg, "error"); !error.empty()) {
    say("  [HTTP端口] 分配失败: " + error + "\n");
    return;
  }
  httpPortInfo = copyMembers(msg, {"local_port", "public_port", "http_url"});
  say("  [HTTP端口] localhost:" + std::to_string(toInt(msg, "local_port")) + " -> " + textMember(msg, "http_url") +
      " (公网端口: " + std::to_string(toInt(msg, "public_port")) + ")\n");
}

}  // namespace ferrowyn
