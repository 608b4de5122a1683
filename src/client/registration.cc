// Service registration: each connection opens with the server's welcome,
// after which the client describes its local service and registers its
// subdomain, TCP ports and dedicated HTTP port, in that order.
#include "client/registration.h"

namespace ferrowyn {

namespace {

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

ServiceRegistration::ServiceRegistration(asio::any_io_executor ex, RegistrationConfig config, Printer print)
    : ex_(ex), config_(std::move(config)), print_(std::move(print)), tasks_(ex, [p = print_](std::string_view what) {
        p("  [错误] 任务异常: " + std::string(what) + "\n");
      }) {}

asio::awaitable<void> ServiceRegistration::begin(std::shared_ptr<Channel> channel) {
  if (statusDone) statusDone->fire();
  statusDone = std::make_shared<OneShot>(ex_);
  tasks_.spawn(statusTask(statusDone));

  std::shared_ptr<OneShot> ready;
  if (!config_.subdomain.empty()) {
    ready = subdomainReady = std::make_shared<OneShot>(ex_);
    const Message reg = {{"type", "subdomain_register"},
                         {"subdomain", config_.subdomain},
                         {"local_port", config_.localPort},
                         {"tcp_default", config_.tcpDefault}};
    co_await channel->sendJSON(reg);
  }
  tasks_.spawn([self = shared_from_this(), channel, ready] { return self->registrationTask(channel, ready); });
}

void ServiceRegistration::stop() {
  if (statusDone) statusDone->fire();
  tcpServices_.clear();
}

asio::awaitable<void> ServiceRegistration::finish(std::chrono::milliseconds within) {
  stop();
  co_await tasks_.finish(within);
}

asio::awaitable<void> ServiceRegistration::registrationTask(std::shared_ptr<Channel> channel,
                                                            std::shared_ptr<OneShot> ready) {
  if (!config_.declaredServices.empty()) {
    // TCP ports are registered once the subdomain is confirmed, so that the
    // server can place them under it.
    if (ready && !co_await ready->wait(config_.subdomainWait)) {
      if (channel->ended()) co_return;
      print_("  [警告] 子域名注册超时，继续TCP注册\n");
    }
    const Message reg = {{"type", "tcp_register"}, {"services", config_.declaredServices}};
    if (co_await channel->sendJSON(reg)) co_return;
  }
  if (config_.httpPortMode) {
    const Message reg = {{"type", "http_port_register"}, {"local_port", config_.localPort}};
    co_await channel->sendJSON(reg);
  }
}

void ServiceRegistration::handleSubdomainRegistered(const Message& msg) {
  subdomainInfo = copyMembers(msg, {"subdomain", "local_port", "subdomain_url"});
  print_("  [子域名] localhost:" + std::to_string(toInt(msg, "local_port")) + " -> " + textMember(msg, "subdomain_url") +
      "\n");
  if (subdomainReady) subdomainReady->fire();
}

void ServiceRegistration::handleHTTPPortRegistered(const Message& msg) {
  if (const std::string error = textMember(msg, "error"); !error.empty()) {
    print_("  [HTTP端口] 分配失败: " + error + "\n");
    return;
  }
  httpPortInfo = copyMembers(msg, {"local_port", "public_port", "http_url"});
  print_("  [HTTP端口] localhost:" + std::to_string(toInt(msg, "local_port")) + " -> " + textMember(msg, "http_url") +
      " (公网端口: " + std::to_string(toInt(msg, "public_port")) + ")\n");
}

void ServiceRegistration::handleTCPRegistered(const Message& msg) {
  const Message* services = findMember(msg, "services");
  if (!services || !services->is_array()) return;
  const std::string subdomainHost = textMember(msg, "subdomain_host");
  tcpServices_.clear();
  for (const Message& svc : *services) {
    if (!svc.is_object()) continue;
    tcpServices_.push_back(svc);
    std::string name = textMember(svc, "name");
    if (name.empty()) name = "tcp";
    const std::string localPort = std::to_string(toInt(svc, "local_port"));
    const std::string publicPort = std::to_string(toInt(svc, "public_port"));
    const std::string head = "  [TCP] " + name + " -> localhost:" + localPort;
    if (subdomainHost.empty()) {
      print_(head + " (公网端口: " + publicPort + ")\n");
    } else if (textMember(svc, "routing") == "subdomain") {
      print_(head + " (子域名: " + subdomainHost + ":" + publicPort + ")\n");
    } else {
      print_(head + " (公网: " + subdomainHost + ":" + publicPort + ") [端口冲突，已回退到范围端口]\n" +
          "        提示: 端口 " + localPort + " 已被其他子域名占用，使用 ferrowyn-connect " + config_.subdomain + ":" +
          localPort + " 或改用其他端口\n");
    }
  }
}

}  // namespace ferrowyn
