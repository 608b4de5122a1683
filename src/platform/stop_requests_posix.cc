#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "platform/stop_requests.h"

namespace ferrowyn::platform {

namespace {

// SIGINT and SIGTERM, both stopping in order; the signal set stays
// installed until the end, so a second signal is swallowed.
class SignalStopRequests : public StopRequests {
 public:
  explicit SignalStopRequests(asio::io_context& io) : signals_(io, SIGINT, SIGTERM) {}

  asio::awaitable<std::optional<StopUrgency>> wait() override {
    auto [ec, signo] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return StopUrgency::normal;
  }
  void cancel() override { signals_.cancel(); }
  void stopped() override {}

 private:
  asio::signal_set signals_;
};

}  // namespace

std::shared_ptr<StopRequests> StopRequests::install(asio::io_context& io, bool /*background*/) {
  return std::make_shared<SignalStopRequests>(io);
}

}  // namespace ferrowyn::platform
