// Tells a service manager how the client is doing, through its notification
// socket: "READY=1" once the client is first ready (a channel up, its
// welcome come, and every registration asked for answered or sent 10 s
// ago: the inspector's /ready says the same), "STATUS=…" on each change of
// the channel, "STOPPING=1" when a stop begins.
//
// Lives on the client's io_context, as the record it reads does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/cancel_context.h"
#include "inspect/recorder.h"
#include "platform/service_notify.h"

namespace ferrowyn {

class ServiceStatus : public std::enable_shared_from_this<ServiceStatus> {
 public:
  // Observes `recorder`'s channel from now on (replacing any observer).
  static std::shared_ptr<ServiceStatus> start(std::unique_ptr<platform::ServiceNotifier> notifier,
                                              std::shared_ptr<inspect::Recorder> recorder);

  // Sends what changed since the last datagram, if anything did.
  void update();
  void stopping();
  // Looks again each second until `ctx` ends: a registration left without
  // an answer stops holding readiness back after its wait, with no event.
  boost::asio::awaitable<void> watch(std::shared_ptr<CancelContext> ctx);

  // The STATUS= text of a channel's state (one line, at most kMaxStatus bytes).
  static std::string statusText(const inspect::ChannelState& channel, bool ready);
  static constexpr size_t kMaxStatus = 200;

  ServiceStatus(std::unique_ptr<platform::ServiceNotifier> notifier, std::shared_ptr<inspect::Recorder> recorder);

 private:
  std::unique_ptr<platform::ServiceNotifier> notifier_;
  std::shared_ptr<inspect::Recorder> recorder_;
  bool readySent_ = false;
  bool stopping_ = false;
  std::string lastStatus_;
};

}  // namespace ferrowyn
