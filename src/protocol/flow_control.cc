#include "protocol/flow_control.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ferrowyn {

SendWindow::SendWindow(asio::any_io_executor ex) : wake_(std::move(ex)) {}

uint64_t SendWindow::fits(uint64_t n, bool cuttable) const {
  const uint64_t room = inFlight_ < window_ ? window_ - inFlight_ : 0;
  if (n <= room) return n;
  if (cuttable) return room;
  // Larger than what is left: it goes alone into a fully open window.
  return inFlight_ == 0 ? n : 0;
}

asio::awaitable<uint64_t> SendWindow::acquire(uint64_t n, bool cuttable,
                                              const std::function<asio::awaitable<void>()>& blocked) {
  for (;;) {
    if (closed_) co_return 0;
    if (const uint64_t k = fits(n, cuttable); k > 0) {
      inFlight_ += k;
      co_return k;
    }
    if (!saidBlocked_) {
      saidBlocked_ = true;
      if (blocked) co_await blocked();
      continue;  // credit may have come meanwhile
    }
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted, "credit wait");
  }
}

uint64_t SendWindow::grantNow(uint64_t n) {
  if (closed_) return 0;
  const uint64_t k = fits(n, true);
  inFlight_ += k;
  return k;
}

void SendWindow::unused(uint64_t n) { inFlight_ -= std::min(n, inFlight_); }

void SendWindow::credit(uint64_t bytes, uint64_t window) {
  inFlight_ -= std::min(bytes, inFlight_);
  if (window > 0) window_ = window;
  saidBlocked_ = false;
  wake_.cancel();
}

void SendWindow::close() {
  closed_ = true;
  wake_.cancel();
}

ReceiveWindow::ReceiveWindow(std::shared_ptr<MemoryBudget> budget)
    : growth_(budget ? MemoryBudget::Lease(std::move(budget)) : MemoryBudget::Lease()) {}

msg::Credit ReceiveWindow::grant() {
  msg::Credit c;
  c.bytes = owed_;
  c.window = window_;
  outstanding_ -= std::min(owed_, outstanding_);
  owed_ = 0;
  return c;
}

std::optional<msg::Credit> ReceiveWindow::consumed(uint64_t n, bool idle) {
  owed_ += n;
  if (owed_ == 0) return std::nullopt;
  if (idle || owed_ >= window_ / 4) return grant();
  return std::nullopt;
}

std::optional<msg::Credit> ReceiveWindow::blocked(uint64_t waiting) {
  // A reader that is behind holds the stream back, not the window.
  if (waiting > window_ / 4 || window_ >= kMaxWindow) return std::nullopt;
  const uint64_t wider = std::min(window_ * 2, kMaxWindow);
  if (!growth_.grow(wider - window_)) {
    // What the budget still has, if anything.
    const uint64_t room = std::min(growth_.room(), wider - window_);
    if (room == 0 || !growth_.grow(room)) return std::nullopt;
    window_ += room;
  } else {
    window_ = wider;
  }
  return grant();
}

}  // namespace ferrowyn
