#include "base/cancel_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrowyn {

void CancelContext::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // A callback may destroy its own registration; work on a copy.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, fn] : callbacks) fn();
}

CancelContext::Registration& CancelContext::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = o.ctx_;
    id_ = o.id_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void CancelContext::Registration::reset() {
  if (ctx_) ctx_->callbacks_.erase(id_);
  ctx_ = nullptr;
}

CancelContext::Registration CancelContext::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return {};
  }
  const uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(this, id);
}

asio::awaitable<bool> CancelContext::sleep(std::chrono::milliseconds d) {
  if (cancelled_) co_return false;
  asio::steady_timer timer(ex_, d);
  auto reg = onCancel([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !cancelled_;
}

}  // namespace ferrowyn
