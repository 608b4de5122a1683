// Credit for one direction of a stream (flow_control): the sender's side,
// which waits for credit, and the receiver's side, which hands credit back
// as its own side takes the bytes and opens the window when the window,
// not the reader, holds the stream back.
//
// Counted in payload bytes. Both live on the io thread; not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/memory_budget.h"
#include "protocol/messages.h"

namespace ferrowyn {

namespace asio = boost::asio;

inline constexpr uint64_t kInitialWindow = 262144;
inline constexpr uint64_t kMaxWindow = 16ull << 20;

// The bound of a queue that takes a stream under credit: a full window of
// messages, each with the queue's own cost besides its bytes, without the
// queue refusing any of a sender that keeps to its credit.
inline uint64_t queueBoundUnderCredit(uint64_t bound) { return bound > 2 * kMaxWindow ? bound : 2 * kMaxWindow; }

class SendWindow {
 public:
  explicit SendWindow(asio::any_io_executor ex);
  SendWindow(const SendWindow&) = delete;
  SendWindow& operator=(const SendWindow&) = delete;

  // Waits until `n` bytes (n > 0) may go and counts them as in flight.
  // A message that may be cut gets what fits (1 to n bytes) as soon as
  // anything fits; one that may not waits until it fits whole, or until
  // nothing is in flight. Gives the bytes granted, 0 once closed. Before its
  // first wait after a credit it awaits `blocked()` (the sender says it is
  // held back). Throws operation_aborted when the caller is cancelled.
  asio::awaitable<uint64_t> acquire(uint64_t n, bool cuttable, const std::function<asio::awaitable<void>()>& blocked);
  // Up to `n` bytes of a message that may be cut, granted at once without
  // waiting (0: none fits now).
  uint64_t grantNow(uint64_t n);
  // Granted bytes that did not go after all (a read brought fewer).
  void unused(uint64_t n);

  // The receiver's credit.
  void credit(uint64_t bytes, uint64_t window);
  // Wakes the waiter with 0, now and from now on.
  void close();

  uint64_t inFlight() const { return inFlight_; }
  uint64_t window() const { return window_; }

 private:
  uint64_t fits(uint64_t n, bool cuttable) const;

  uint64_t inFlight_ = 0;
  uint64_t window_ = kInitialWindow;
  bool saidBlocked_ = false;  // since the last credit
  bool closed_ = false;
  asio::steady_timer wake_;
};

class ReceiveWindow {
 public:
  // `budget` bounds the growth of all windows that share it (the first
  // kInitialWindow of each is not counted); none: unbounded.
  explicit ReceiveWindow(std::shared_ptr<MemoryBudget> budget);

  // `n` bytes arrived from the sender.
  void received(uint64_t n) { outstanding_ += n; }
  // The receiver's side took `n` bytes; `idle`: nothing more of the stream
  // waits for it. The credit to send, when one is due.
  std::optional<msg::Credit> consumed(uint64_t n, bool idle);
  // The sender says it is blocked. When the receiver's side keeps up (no
  // more than a quarter of the window, `waiting` bytes, waits for it), the
  // window holds the stream back: it doubles (within the cap and the
  // budget) and the credit to send at once is given.
  std::optional<msg::Credit> blocked(uint64_t waiting);

  uint64_t window() const { return window_; }
  // Bytes the sender may have in flight beyond the window: a message that
  // cannot be cut, sent into a fully open window.
  bool beyondWindow() const { return outstanding_ > window_; }

 private:
  msg::Credit grant();

  uint64_t window_ = kInitialWindow;
  uint64_t owed_ = 0;         // taken by the receiver's side, not yet credited
  uint64_t outstanding_ = 0;  // received and not yet credited
  MemoryBudget::Lease growth_;  // window_ - kInitialWindow
};

}  // namespace ferrowyn
