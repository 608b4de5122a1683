/*
 * Waiters sleep on timers registered by address, and firing cancels those timers so that each
 * sleeper resumes and rereads the flag.
 */
#include "base/one_shot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrowyn {

void OneShot::fire() {
  if (fired_) return;
  fired_ = true;
  // Cancelling only queues the completions, so no waiter resumes and erases itself from the set
  // during this loop.
  for (auto* t : waiters_) t->cancel();
  if (auto fn = std::move(onFire_)) fn();
}

asio::awaitable<bool> OneShot::wait(std::chrono::milliseconds within) {
  if (fired_) co_return true;
  asio::steady_timer timer(ex_, within);
  waiters_.insert(&timer);
  struct Leave {
    std::set<asio::steady_timer*>& set;
    asio::steady_timer* t;
    ~Leave() { set.erase(t); }
  } leave{waiters_, &timer};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return fired_;
}

asio::awaitable<void> OneShot::wait() {
  for (;;) {
    const bool fired = co_await wait(std::chrono::hours(24));
    if (fired) co_return;
  }
}

}  // namespace ferrowyn
