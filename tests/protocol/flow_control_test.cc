// The two sides of a credit window, alone: when a sender may send, and when
// a receiver hands credit back or opens its window.
#include "protocol/flow_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrowyn {
namespace {

// A sender's window on an io_context of its own, with what its waiters got
// and how often it said it was blocked.
struct Sender {
  asio::io_context io;
  SendWindow w{io.get_executor()};
  int said = 0;
  const std::function<asio::awaitable<void>()> blocked = [this]() -> asio::awaitable<void> {
    ++said;
    co_return;
  };
  std::vector<std::shared_ptr<std::optional<uint64_t>>> waits;

  // What acquire() grants at once, or nothing while it waits.
  std::shared_ptr<std::optional<uint64_t>> acquire(uint64_t n, bool cuttable) {
    auto got = std::make_shared<std::optional<uint64_t>>();
    asio::co_spawn(
        io, [this, got, n, cuttable]() -> asio::awaitable<void> { *got = co_await w.acquire(n, cuttable, blocked); },
        asio::detached);
    run();
    waits.push_back(got);
    return got;
  }
  void run() {
    io.restart();
    io.poll();
  }
  ~Sender() {
    w.close();
    run();
  }
};

TEST(SendWindow, WhatMayGoAtOnce) {
  struct Case {
    const char* name;
    uint64_t inFlight;  // granted before
    uint64_t n;
    bool cuttable;
    std::optional<uint64_t> granted;
  };
  const Case cases[] = {
      {"fits", 0, 1000, false, 1000},
      {"fills the window exactly", 200'000, 62'144, false, 62'144},
      {"a piece that may be cut gets what is left", 200'000, 100'000, true, 62'144},
      {"a whole message that does not fit waits", 200'000, 100'000, false, std::nullopt},
      {"larger than the window, into one fully open", 0, 1'000'000, false, 1'000'000},
      {"larger than the window while bytes are in flight", 1, 1'000'000, false, std::nullopt},
      {"nothing left to cut from", kInitialWindow, 1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s;
    if (c.inFlight) {
      EXPECT_EQ(*s.acquire(c.inFlight, false), c.inFlight);
    }
    EXPECT_EQ(*s.acquire(c.n, c.cuttable), c.granted);
    // A sender held back says so once.
    EXPECT_EQ(s.said, c.granted ? 0 : 1);
  }
}

TEST(SendWindow, CreditWakesTheWaiterAndCloseEndsIt) {
  Sender s;
  EXPECT_EQ(*s.acquire(kInitialWindow, false), kInitialWindow);
  auto got = s.acquire(100'000, true);
  EXPECT_FALSE(*got);
  // Some credit back and a wider window: the waiter gets what now fits.
  s.w.credit(50'000, 2 * kInitialWindow);
  s.run();
  EXPECT_EQ(*got, 100'000u);
  EXPECT_EQ(s.w.inFlight(), kInitialWindow - 50'000 + 100'000);
  // Bytes granted and not sent come back at once.
  s.w.unused(30'000);
  EXPECT_EQ(s.w.inFlight(), kInitialWindow - 50'000 + 70'000);

  auto big = s.acquire(1'000'000, false);
  EXPECT_FALSE(*big);
  s.w.close();
  s.run();
  EXPECT_EQ(*big, 0u) << "a closed window grants nothing";
  EXPECT_EQ(s.said, 2) << "once per credit";
}

TEST(ReceiveWindow, CreditGoesBackAsTheReaderTakesTheBytes) {
  ReceiveWindow w(nullptr);
  w.received(100'000);
  // A quarter of the window owed, or nothing more waiting, is due.
  EXPECT_FALSE(w.consumed(30'000, false));
  const auto quarter = w.consumed(40'000, false);
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->bytes, 70'000u);
  EXPECT_EQ(quarter->window, kInitialWindow);
  const auto idle = w.consumed(30'000, true);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->bytes, 30'000u);
  EXPECT_FALSE(w.consumed(0, true)) << "nothing owed, nothing sent";
}

TEST(ReceiveWindow, ItOpensForAReaderThatKeepsUpWithinTheCapAndTheBudget) {
  struct Case {
    const char* name;
    uint64_t budget;   // 0: none
    int waitingShare;  // of the window, in quarters, waiting for the reader
    std::vector<uint64_t> windows;  // after each "blocked" that opened it
  };
  const Case cases[] = {
      {"a reader that is behind", 0, 4, {}},
      {"a reader with more than a quarter waiting", 0, 2, {}},
      {"up to the cap", 0, 0, {524288, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20}},
      {"a quarter waiting still keeps up", 0, 1, {524288, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20}},
      {"what the budget has", 1 << 20, 0, {524288, 1 << 20, (1 << 20) + kInitialWindow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = c.budget ? std::make_shared<MemoryBudget>(c.budget) : nullptr;
    std::vector<uint64_t> windows;
    {
      ReceiveWindow w(budget);
      for (int i = 0; i < 10; ++i) {
        w.received(w.window());
        const uint64_t waiting = w.window() / 4 * c.waitingShare;
        w.consumed(w.window() - waiting, waiting == 0);
        if (auto credit = w.blocked(waiting)) {
          if (waiting == 0) {
            EXPECT_EQ(credit->bytes, 0u) << "all was credited already";
          }
          windows.push_back(credit->window);
        }
      }
      if (budget) {
        EXPECT_EQ(budget->used(), c.budget);
      }
    }
    EXPECT_EQ(windows, c.windows);
    if (budget) {
      EXPECT_EQ(budget->used(), 0u) << "the growth goes back with the window";
    }
  }
}

}  // namespace
}  // namespace ferrowyn
