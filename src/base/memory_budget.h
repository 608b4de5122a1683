// MemoryBudget: a bound on the bytes that many holders keep in memory
// together (the answers buffered whole at one time, for example). Each
// holder takes a Lease, grows it before it holds more and gives it back by
// destroying it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace ferrowyn {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t total() const { return total_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t available() const {
    const uint64_t u = used();
    return u < total_ ? total_ - u : 0;
  }

  class Lease {
   public:
    Lease() = default;  // of no budget: it grows without bound
    explicit Lease(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        held_ = std::exchange(o.held_, 0);
      }
      return *this;
    }
    ~Lease() { release(); }

    // Takes `n` more bytes, or nothing (and false) when the budget has not
    // that much left.
    bool grow(uint64_t n) {
      if (budget_ && !budget_->take(n)) return false;
      held_ += n;
      return true;
    }
    // Gives back `n` of the bytes held (at most all of them).
    void shrink(uint64_t n) {
      if (n > held_) n = held_;
      if (budget_) budget_->used_.fetch_sub(n, std::memory_order_relaxed);
      held_ -= n;
    }
    // Holds exactly `n` bytes, if the budget allows.
    bool resize(uint64_t n) {
      if (n <= held_) {
        shrink(held_ - n);
        return true;
      }
      return grow(n - held_);
    }
    uint64_t held() const { return held_; }
    // The whole budget's size, 0 without a budget.
    uint64_t budgetTotal() const { return budget_ ? budget_->total() : 0; }
    // How much this lease could still grow (unbounded without a budget).
    uint64_t room() const { return budget_ ? budget_->available() : UINT64_MAX; }

   private:
    void release() { shrink(held_); }
    std::shared_ptr<MemoryBudget> budget_;
    uint64_t held_ = 0;
  };

 private:
  bool take(uint64_t n) {
    uint64_t u = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ || u > total_ - n) return false;
    } while (!used_.compare_exchange_weak(u, u + n, std::memory_order_relaxed));
    return true;
  }

  const uint64_t total_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace ferrowyn
