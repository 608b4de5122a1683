// Work that costs milliseconds of CPU (decoding a large compressed body,
// rewriting a large page, decoding a large base64 text) runs on one or two
// worker threads, so that the io thread goes on serving everyone else
// meanwhile. The awaiting coroutine resumes on its own executor with the
// result, or with the exception the work threw.
//
// What the work may touch: what its caller hands it (the caller is
// suspended until it ends, so nothing else reaches those objects), data that
// is never written after it is built (the rewriting rules, RE2 objects), and
// a MemoryBudget (atomic). Never the io thread's state: channels, sockets,
// timers, maps of streams or requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>

namespace ferrowyn {

// Below this many bytes of input, work stays on the io thread: moving it
// costs two hand-overs between threads, tens of microseconds.
inline constexpr std::size_t kOffloadBytes = 128 * 1024;
// The same for compressed input, which may grow a thousandfold.
inline constexpr std::size_t kOffloadCompressedBytes = 8 * 1024;

// The worker threads' executor. They start at its first use (an idle client
// starts none) and run below normal priority.
boost::asio::any_io_executor workerExecutor();

// Waits for the work that is running on the workers and ends them; for
// the end of the program, before its static objects are destroyed.
void stopWorkers();

// `work()` on a worker thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F work) {
  using Result = std::invoke_result_t<F&>;
  // `work` lives in this suspended frame until the result is back.
  co_return co_await boost::asio::co_spawn(
      workerExecutor(), [&work]() -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

// `work()` on a worker thread when `large`, else here and now.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadIf(bool large, F work) {
  if (!large) co_return work();
  co_return co_await offload(std::move(work));
}

}  // namespace ferrowyn
