#include "base/offload.h"

#include <gtest/gtest.h>

#include "support/co_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace ferrowyn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Offload, WorkRunsBesideTheIoThreadAndTheCallerResumesOnIt) {
  asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  // The work can only end once the io thread has run something else: on the
  // io thread itself it would wait out its 5 s and report it.
  std::promise<void> ioServed;
  std::future<void> served = ioServed.get_future();
  testing::runCo(io, [&]() -> asio::awaitable<void> {
    std::thread::id workThread;
    asio::post(io, [&] { ioServed.set_value(); });
    const std::string out = co_await offload([&] {
      workThread = std::this_thread::get_id();
      const bool ready = served.wait_for(5s) == std::future_status::ready;
      return std::string(ready ? "served meanwhile" : "the io thread was held");
    });
    EXPECT_EQ(out, "served meanwhile");
    EXPECT_NE(workThread, ioThread);
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
  });
}

TEST(Offload, AnExceptionReachesTheCaller) {
  asio::io_context io;
  testing::runCo(io, [&]() -> asio::awaitable<void> {
    bool caught = false;
    try {
      co_await offload([]() -> int { throw std::runtime_error("bad page"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "bad page";
    }
    EXPECT_TRUE(caught);
    const int after = co_await offload([] { return 7; });
    EXPECT_EQ(after, 7);  // the pool goes on working
  });
}

TEST(Offload, SmallWorkStaysOnTheIoThread) {
  asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  testing::runCo(io, [&]() -> asio::awaitable<void> {
    const auto where = co_await offloadIf(false, [] { return std::this_thread::get_id(); });
    EXPECT_EQ(where, ioThread);
    const auto away = co_await offloadIf(true, [] { return std::this_thread::get_id(); });
    EXPECT_NE(away, ioThread);
  });
}

}  // namespace
}  // namespace ferrowyn
