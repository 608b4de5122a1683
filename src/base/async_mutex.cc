#include "base/async_mutex.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ferrowyn {

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
  bool urgent = false;
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock(bool urgent) {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(ex_);
  waiter->urgent = urgent;
  if (urgent) {
    // Behind the urgent waiters already queued, ahead of every other.
    const auto first = std::find_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->urgent; });
    waiters_.insert(first, waiter);
  } else {
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter->granted) {
    // Woken by cancellation, not by unlock(): give up our place.
    std::erase(waiters_, waiter);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock over directly, so a newcomer cannot overtake the queue.
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace ferrowyn
