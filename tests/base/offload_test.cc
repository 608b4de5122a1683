#include "base/offload.h"

#include <gtest/gtest.h>

#include "support/co_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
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
    EXPECT_FALSE(asio::has_service<OffloadWorkers>(io));  // no thread started for it
    const auto away = co_await offloadIf(true, [] { return std::this_thread::get_id(); });
    EXPECT_NE(away, ioThread);
  });
}

// The workers belong to the caller's context: many contexts, each ended while
// work comes back to it, and none is touched by a worker once it is gone (the
// AddressSanitizer and ThreadSanitizer builds run this too). Every awaiting
// frame is destroyed with its context, resumed or not.
TEST(Offload, ContextsEndWhileWorkComesBack) {
  enum class End { afterTheFirstResult, whileTheWorkRuns };
  struct Case {
    const char* name;
    End end;
    int inFlight;
  };
  const Case cases[] = {
      {"stopped and destroyed once the caller resumed", End::afterTheFirstResult, 1},
      {"the same with more work out than workers", End::afterTheFirstResult, 4},
      {"stopped while the work runs", End::whileTheWorkRuns, 1},
      {"stopped while work runs and more waits", End::whileTheWorkRuns, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 200; ++round) {
      auto alive = std::make_shared<int>(0);
      const std::weak_ptr<int> frames = alive;
      int resumed = 0;
      {
        asio::io_context io;
        for (int i = 0; i < c.inFlight; ++i) {
          asio::co_spawn(
              io,
              [&io, &resumed, &c, keep = alive]() -> asio::awaitable<void> {
                const int one = co_await offload([&io, &c] {
                  if (c.end == End::whileTheWorkRuns) io.stop();
                  return 1;
                });
                resumed += one;
                io.stop();
              },
              [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
              });
        }
        alive.reset();
        io.run();
        // run() waits for work that is out: it returns on a stop, not early.
        if (c.end == End::afterTheFirstResult) {
          ASSERT_GE(resumed, 1) << "round " << round;
        }
      }
      ASSERT_TRUE(frames.expired()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace ferrowyn
