#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace ferrowyn {
namespace {

TEST(AsyncMutex, HoldersRunOneAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<int> order;
  int inside = 0, maxInside = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          ++inside;
          maxInside = std::max(maxInside, inside);
          order.push_back(i);
          asio::steady_timer t(io, std::chrono::milliseconds(2));
          co_await t.async_wait(asio::use_awaitable);
          --inside;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  bool aborted = false, lastGotIt = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        lastGotIt = true;
      },
      asio::detached);
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(lastGotIt);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace ferrowyn
