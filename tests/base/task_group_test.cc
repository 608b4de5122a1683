#include "base/task_group.h"

#include <gtest/gtest.h>

#include "support/co_test.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrowyn {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsWaitingTasksWithoutSendingMore) {
  asio::io_context io;
  std::vector<std::string> reports;
  TaskGroup group(io.get_executor(), [&](std::string_view w) { reports.emplace_back(w); });
  int afterWait = 0, cleanedUp = 0;
  for (int i = 0; i < 3; ++i) {
    group.spawn([&]() -> asio::awaitable<void> {
      struct Cleanup {
        int& n;
        ~Cleanup() { ++n; }
      } c{cleanedUp};
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancelled task must not get past its next operation.
      asio::steady_timer again(co_await asio::this_coro::executor, 1ms);
      co_await again.async_wait(asio::as_tuple(asio::use_awaitable));
      ++afterWait;
    });
  }
  testing::runCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(group.size(), 3u);
    EXPECT_FALSE(co_await group.wait(20ms));
    group.cancelAll();
    EXPECT_TRUE(co_await group.wait(2s));
  });
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(afterWait, 0);
  EXPECT_EQ(cleanedUp, 3);
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST(TaskGroup, AnEscapedExceptionIsReportedOnceAndEndsOnlyItsTask) {
  asio::io_context io;
  std::vector<std::string> reports;
  TaskGroup group(io.get_executor(), [&](std::string_view w) { reports.emplace_back(w); });
  bool otherFinished = false;
  group.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  group.spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    otherFinished = true;
  });
  testing::runCo(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await group.wait(2s)); });
  EXPECT_TRUE(otherFinished);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "boom");
}

}  // namespace
}  // namespace ferrowyn
