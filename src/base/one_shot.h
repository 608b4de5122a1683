// A one-shot signal: fired once, awaited by any number of coroutines on the
// same io_context. Firing again has no effect, so the signal doubles as its
// own once-guard.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <set>

namespace ferrowyn {

namespace asio = boost::asio;

class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  void fire();
  bool fired() const { return fired_; }
  // Runs `fn` when the signal fires (replacing an earlier one; nullptr for
  // none); not when it has fired already.
  void onFire(std::function<void()> fn) { onFire_ = std::move(fn); }

  // True when the signal fired, false when `within` passed first. The caller
  // keeps the signal alive until the wait returns.
  asio::awaitable<bool> wait(std::chrono::milliseconds within);
  asio::awaitable<void> wait();

 private:
  asio::any_io_executor ex_;
  bool fired_ = false;
  std::set<asio::steady_timer*> waiters_;
  std::function<void()> onFire_;
};

}  // namespace ferrowyn
