// Service registration: each connection opens with the server's welcome,
// after which the client describes its local service and registers its
// subdomain, TCP ports and dedicated HTTP port, in that order.
#include "client/registration.h"

#include "inspect/recorder.h"

namespace ferrowyn {

namespace {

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
    ready = channel->session().subdomainReady = std::make_shared<OneShot>(ex_);
    const msg::SubdomainRegister reg{config_.subdomain, config_.localPort, config_.tcpDefault};
    const Error sent = co_await channel->sendJSON(reg);
    if (!sent && config_.recorder) config_.recorder->registrationSent("subdomain");
  }
  tasks_.spawn([self = shared_from_this(), channel, ready] { return self->registrationTask(channel, ready); });
}

void ServiceRegistration::stop() {
  if (statusDone) statusDone->fire();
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
    const msg::TcpRegister reg{config_.declaredServices};
    const Error sent = co_await channel->sendJSON(reg);
    if (sent) co_return;
    if (config_.recorder) config_.recorder->registrationSent("tcp");
  }
  if (config_.httpPortMode) {
    const msg::HttpPortRegister reg{config_.localPort};
    const Error sent = co_await channel->sendJSON(reg);
    if (!sent && config_.recorder) config_.recorder->registrationSent("http_port");
  }
}

void ServiceRegistration::handleSubdomainRegistered(Channel& channel, const msg::SubdomainRegistered& m) {
  Session& session = channel.session();
  session.subdomain = m;
  if (config_.recorder) config_.recorder->registrationAnswered("subdomain", m.subdomainURL);
  print_("  [子域名] localhost:" + std::to_string(m.localPort) + " -> " + m.subdomainURL + "\n");
  if (session.subdomainReady) session.subdomainReady->fire();
}

void ServiceRegistration::handleHTTPPortRegistered(Channel& channel, const msg::HttpPortRegistered& m) {
  if (config_.recorder) config_.recorder->registrationAnswered("http_port", m.error.empty() ? m.httpURL : m.error);
  if (!m.error.empty()) {
    print_("  [HTTP端口] 分配失败: " + m.error + "\n");
    return;
  }
  channel.session().httpPort = m;
  print_("  [HTTP端口] localhost:" + std::to_string(m.localPort) + " -> " + m.httpURL +
      " (公网端口: " + std::to_string(m.publicPort) + ")\n");
}

void ServiceRegistration::handleTCPRegistered(Channel& channel, const msg::TcpRegistered& m) {
  channel.session().tcpServices = m.services;
  if (config_.recorder) config_.recorder->registrationAnswered("tcp", std::to_string(m.services.size()) + " services");
  for (const auto& svc : m.services) {
    const std::string name = svc.name.empty() ? "tcp" : svc.name;
    const std::string localPort = std::to_string(svc.localPort);
    const std::string publicPort = std::to_string(svc.publicPort);
    const std::string head = "  [TCP] " + name + " -> localhost:" + localPort;
    if (m.subdomainHost.empty()) {
      print_(head + " (公网端口: " + publicPort + ")\n");
    } else if (svc.routing == "subdomain") {
      print_(head + " (子域名: " + m.subdomainHost + ":" + publicPort + ")\n");
    } else {
      print_(head + " (公网: " + m.subdomainHost + ":" + publicPort + ") [端口冲突，已回退到范围端口]\n" +
          "        提示: 端口 " + localPort + " 已被其他子域名占用，使用 ferrowyn-connect " + config_.subdomain + ":" +
          localPort + " 或改用其他端口\n");
    }
  }
}

}  // namespace ferrowyn
