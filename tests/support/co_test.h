// Running coroutine tests on one io_context, with deadlines instead of sleeps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/output.h"

namespace ferrowyn::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `body` on `io` until it completes, at most `limit`. Rethrows what it
// throws; throws when it did not finish in time. Other work left on `io` is
// abandoned (destroyed with the io_context).
void runCo(asio::io_context& io, std::function<asio::awaitable<void>()> body,
           std::chrono::milliseconds limit = std::chrono::seconds(20));

// Wakes one waiter at a time; a waiter re-checks its condition, so a notify
// without a waiter is harmless.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex) : timer_(ex) {}
  void notify() { timer_.cancel(); }
  // Returns when notified or when `deadline` passes.
  asio::awaitable<void> wait(Clock::time_point deadline);

 private:
  asio::steady_timer timer_;
};

// Collects status lines and waits for them.
class OutputCapture {
 public:
  explicit OutputCapture(asio::any_io_executor ex) : notifier_(ex) {}
  Printer printer();
  const std::string& text() const { return text_; }
  // Waits until `needle` appears after the end of the previous match;
  // returns the text from that end to the end of the match.
  asio::awaitable<std::string> waitFor(std::string_view needle, std::chrono::milliseconds within = 3s);
  // The text after the end of the previous match.
  std::string rest() const { return text_.substr(cursor_); }

 private:
  std::string text_;
  size_t cursor_ = 0;
  Notifier notifier_;
};

// Waits `d` (for tests that must show that nothing happens in a period).
asio::awaitable<void> pause(std::chrono::milliseconds d);

// Waits until `ready()` holds, at most `within`; gives whether it did. It is
// checked again whenever `changed` is notified.
asio::awaitable<bool> until(Notifier& changed, std::function<bool()> ready, std::chrono::milliseconds within);

// The same for a condition that no event announces (a count in /proc):
// checked every `every`.
asio::awaitable<bool> pollUntil(std::function<bool()> ready, std::chrono::milliseconds within,
                                std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace ferrowyn::testing
