#include "base/local_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrowyn {

LocalQueue::LocalQueue(asio::any_io_executor ex, const StreamLimits& limits)
    : bound_(limits.queueBytes),
      lease_(limits.budget ? MemoryBudget::Lease(limits.budget) : MemoryBudget::Lease()),
      wake_(std::move(ex)) {}

bool LocalQueue::push(QueuedMessage m) {
  if (closed_) return false;
  const uint64_t cost = m.data.size() + kMessageOverhead;
  if (cost > bound_ || lease_.held() > bound_ - cost) return false;
  if (!lease_.grow(cost)) return false;
  waitingBytes_ += cost;
  messages_.push_back(std::move(m));
  if (messages_.size() == 1) wake_.cancel();
  return true;
}

asio::awaitable<std::optional<QueuedMessage>> LocalQueue::next() {
  while (!closed_ && messages_.empty()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (closed_) co_return std::nullopt;
  QueuedMessage m = std::move(messages_.front());
  messages_.pop_front();
  waitingBytes_ -= m.data.size() + kMessageOverhead;
  co_return m;
}

void LocalQueue::written(uint64_t n, bool whole) { lease_.shrink(whole ? n + kMessageOverhead : n); }

void LocalQueue::close() {
  if (closed_) return;
  closed_ = true;
  messages_.clear();
  // The writer's message goes out of the count too: it is dropped as soon
  // as its write has failed.
  lease_.resize(0);
  waitingBytes_ = 0;
  wake_.cancel();
}

}  // namespace ferrowyn
