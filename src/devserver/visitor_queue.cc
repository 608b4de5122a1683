#include "devserver/visitor_queue.h"

#include <algorithm>

namespace ferrowyn::devserver {

VisitorQueue::VisitorQueue(asio::any_io_executor ex, uint64_t bound) : bound_(bound), wake_(std::move(ex)) {}

bool VisitorQueue::push(Piece p) {
  if (finished_ || abandoned_) return false;
  const uint64_t cost = p.bytes.size() + kPieceOverhead;
  if (bytes_ > 0 && (cost > bound_ || bytes_ > bound_ - cost)) return false;
  bytes_ += cost;
  payload_ += p.bytes.size();
  pieces_.push_back(std::move(p));
  wake_.cancel();
  return true;
}

asio::awaitable<std::optional<VisitorQueue::Piece>> VisitorQueue::next() {
  // Each wait is bounded; an idle visitor's writer simply waits again.
  while (pieces_.empty() && !finished_ && !abandoned_) {
    wake_.expires_after(std::chrono::hours(24));
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (pieces_.empty() || abandoned_) co_return std::nullopt;
  std::optional<Piece> p(std::move(pieces_.front()));
  pieces_.pop_front();
  current_ = p->bytes.size();
  taken_ = 0;
  co_return p;
}

void VisitorQueue::took(uint64_t n) { taken_ = std::min(current_, taken_ + n); }

void VisitorQueue::written(uint64_t size) {
  const uint64_t cost = size + kPieceOverhead;
  bytes_ = cost < bytes_ ? bytes_ - cost : 0;
  payload_ = size < payload_ ? payload_ - size : 0;
  current_ = 0;
  taken_ = 0;
}

void VisitorQueue::finish() {
  finished_ = true;
  wake_.cancel();
}

void VisitorQueue::abandon() {
  abandoned_ = true;
  pieces_.clear();
  bytes_ = 0;
  payload_ = current_ = taken_ = 0;
  wake_.cancel();
}

}  // namespace ferrowyn::devserver
