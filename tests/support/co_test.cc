/*
 * Drives test coroutines on an io_context and lets them sleep until something happens or a
 * deadline passes. The looping waits fix their deadline once, test the condition, then the clock,
 * then sleep and repeat. A wakeup carries no reason, so the condition is tested again after each
 * one.
 */
#include "support/co_test.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace ferrowyn::testing {

void runCo(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  // An earlier run may have left the context stopped, and run_for would then return at once.
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test did not finish in time");
}

asio::awaitable<void> Notifier::wait(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  // Cancellation by notify() arrives as a result instead of an exception, so it looks the same as
  // expiry.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

Printer OutputCapture::printer() {
  // The printer holds a bare pointer to this capture, which must outlive it.
  return [this](std::string_view s) {
    text_ += s;
    notifier_.notify();
  };
}

asio::awaitable<std::string> OutputCapture::waitFor(std::string_view needle, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const size_t at = text_.find(needle, cursor_);
    if (at != std::string::npos) {
      // With the cursor at 0, "ready" found at 3 gives the first 8 characters and moves the cursor
      // to 8.
      std::string seen = text_.substr(cursor_, at + needle.size() - cursor_);
      cursor_ = at + needle.size();
      co_return seen;
    }
    if (Clock::now() >= deadline)
      throw std::runtime_error("output never showed \"" + std::string(needle) + "\"; after the last match it holds:\n" +
                               text_.substr(cursor_));
    co_await notifier_.wait(deadline);
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> until(Notifier& changed, std::function<bool()> ready, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!ready()) {
    if (Clock::now() >= deadline) co_return false;
    co_await changed.wait(deadline);
  }
  co_return true;
}

asio::awaitable<bool> pollUntil(std::function<bool()> ready, std::chrono::milliseconds within,
                                std::chrono::milliseconds every) {
  const auto deadline = Clock::now() + within;
  while (!ready()) {
    if (Clock::now() >= deadline) co_return false;
    // The pause is not cut to the deadline: 25 ms checked every 10 ms gives up at about 30 ms.
    co_await pause(every);
  }
  co_return true;
}

}  // namespace ferrowyn::testing
