// Service registration: each connection opens with the server's welcome,
// after which the client registers its subdomain, TCP ports and dedicated
// HTTP port, in that order, and reports what the server answers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/one_shot.h"
#include "base/output.h"
#include "base/task_group.h"
#include "channel/channel.h"
#include "protocol/messages.h"

namespace ferrowyn {

namespace inspect {
class Recorder;
}

struct RegistrationConfig {
  int64_t localPort = 0;
  std::string subdomain;  // wanted subdomain prefix; empty for none
  bool httpPortMode = false;
  bool tcpDefault = false;
  std::vector<msg::DeclaredService> declaredServices;  // the entries of "tcp_register"
  std::chrono::milliseconds subdomainWait{10'000};  // TCP ports wait this long for the subdomain
  std::shared_ptr<inspect::Recorder> recorder;  // the local inspector's record, when it is on
};

class ServiceRegistration : public std::enable_shared_from_this<ServiceRegistration> {
 public:
  // Held by shared ownership: its tasks keep it alive.
  ServiceRegistration(asio::any_io_executor ex, RegistrationConfig config, Printer print);

  // After the welcome on `channel`: "subdomain_register" at once, then the
  // registration task for the TCP ports and the HTTP port, which sends on
  // `channel` only.
  asio::awaitable<void> begin(std::shared_ptr<Channel> channel);

  // The server's answers, kept in the session of the channel they came on.
  void handleSubdomainRegistered(Channel& channel, const msg::SubdomainRegistered& m);
  void handleHTTPPortRegistered(Channel& channel, const msg::HttpPortRegistered& m);
  void handleTCPRegistered(Channel& channel, const msg::TcpRegistered& m);

  // Close: the status task ends.
  void stop();
  // The end of the client: waits at most `within` for its tasks, cancelling
  // what is left.
  asio::awaitable<void> finish(std::chrono::milliseconds within);

  size_t runningTasks() const { return tasks_.size(); }

 private:
  asio::awaitable<void> registrationTask(std::shared_ptr<Channel> channel, std::shared_ptr<OneShot> ready);

  asio::any_io_executor ex_;
  const RegistrationConfig config_;
  Printer print_;
  std::shared_ptr<OneShot> statusDone;      // ends the status task of the current connection
  TaskGroup tasks_;
};

}  // namespace ferrowyn
