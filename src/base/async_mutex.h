// A lock for coroutines on one io_context: waiters queue in arrival order and
// are handed the lock one at a time; an urgent waiter queues ahead of every
// waiter that is not. Used as the write lock of the control channel, which
// is held across whole message writes (control messages are urgent, stream
// data is not).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>

namespace ferrowyn {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Unlocks on destruction.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Completes when the caller holds the lock. If the waiting coroutine is
  // cancelled it leaves the queue and throws operation_aborted.
  asio::awaitable<Guard> lock(bool urgent = false);

  bool locked() const { return locked_; }

 private:
  struct Waiter;
  void unlock();

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ferrowyn
