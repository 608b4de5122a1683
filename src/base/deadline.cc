#include "base/deadline.h"

#include <boost/asio/steady_timer.hpp>

namespace ferrowyn {

struct Deadline::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::function<void()> onExpiry;
  bool expired = false;
  bool cancelled = false;
};

Deadline::Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration limit,
                   std::function<void()> onExpiry)
    : state_(std::make_shared<State>(std::move(ex))) {
  state_->onExpiry = std::move(onExpiry);
  state_->timer.expires_after(limit);
  state_->timer.async_wait([s = state_](boost::system::error_code ec) {
    if (ec || s->cancelled) return;
    s->expired = true;
    if (auto fn = std::move(s->onExpiry)) fn();
  });
}

Deadline::~Deadline() { cancel(); }

bool Deadline::cancel() {
  if (!state_->expired && !state_->cancelled) {
    state_->cancelled = true;
    state_->timer.cancel();
    state_->onExpiry = nullptr;
  }
  return state_->expired;
}

bool Deadline::expired() const { return state_->expired; }

}  // namespace ferrowyn
