// The cancellable context of a run: one flag that, once set, ends every wait
// registered on it at once (back-off waits, a handshake in progress, a read).
// Lives on the io_context thread; not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace ferrowyn {

namespace asio = boost::asio;

class CancelContext {
 public:
  explicit CancelContext(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  bool cancelled() const { return cancelled_; }

  // Sets the flag and runs every registered callback once.
  void cancel();

  // Runs `fn` when the context is cancelled, until the registration is
  // destroyed. Runs it at once when the context is already cancelled.
  class Registration {
   public:
    Registration() = default;
    Registration(CancelContext* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(o.ctx_), id_(o.id_) { o.ctx_ = nullptr; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    CancelContext* ctx_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn);

  // Waits for `d`; returns false when the context was cancelled first.
  // The caller must keep the context alive until the wait returns.
  asio::awaitable<bool> sleep(std::chrono::milliseconds d);

 private:
  asio::any_io_executor ex_;
  bool cancelled_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace ferrowyn
