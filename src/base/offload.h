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
//
// Lifetime: the workers belong to the caller's execution context (an
// `OffloadWorkers` service of it), so they end before it does: destroying
// the io_context first lets the work in hand finish and hand its result
// over, then joins the threads, and only then takes its scheduler down. A
// worker never touches a context that is gone, whatever order the owner
// stops things in (an exception out of run() included). While work is out,
// the caller's context counts it as outstanding: run() does not return
// before the result is back.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ferrowyn {

// Below this many bytes of input, work stays on the io thread: moving it
// costs two hand-overs between threads, tens of microseconds.
inline constexpr std::size_t kOffloadBytes = 128 * 1024;
// The same for compressed input, which may grow a thousandfold.
inline constexpr std::size_t kOffloadCompressedBytes = 8 * 1024;

// The worker threads of one execution context. They start at its first
// offloaded work (an idle client starts none), run below normal priority,
// and are joined when the context shuts down: its services go in the reverse
// order of their making, so this one goes before the scheduler that the
// results are posted to.
class OffloadWorkers : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit OffloadWorkers(boost::asio::execution_context& owner);
  ~OffloadWorkers() override;

  // The workers' executor; starts them at the first call. Thread-safe.
  boost::asio::io_context::executor_type executor();

 private:
  void shutdown() override;

  std::mutex mutex_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  bool shutDown_ = false;
};

namespace detail {

// What a worker hands back: the value, or the exception the work threw.
// Lives in the caller's suspended frame; written by the worker before it
// posts the completion, read by the caller after it resumes (the post's
// lock orders the two).
template <class R>
struct OffloadOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
  template <class F>
  void run(F& work) {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        value.emplace();
      } else {
        value.emplace(work());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};

// Runs `work` on `workers`, then posts `handler` to its own executor. The
// guard keeps the caller's context from running out of work meanwhile; it
// is released only after the post, on the worker, which is safe because the
// context cannot go before its workers have been joined.
template <class F, class R>
struct OffloadInitiation {
  OffloadWorkers* workers;
  F* work;
  OffloadOutcome<R>* outcome;

  template <class Handler>
  void operator()(Handler handler) const {
    auto guard = boost::asio::make_work_guard(handler);
    boost::asio::post(workers->executor(), [work = work, outcome = outcome, guard = std::move(guard),
                                            handler = std::move(handler)]() mutable {
      outcome->run(*work);
      auto ex = guard.get_executor();
      boost::asio::post(ex, std::move(handler));
    });
  }
};

}  // namespace detail

// `work()` on a worker thread of the caller's execution context.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F work) {
  using Result = std::invoke_result_t<F&>;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto& workers = boost::asio::use_service<OffloadWorkers>(boost::asio::query(ex, boost::asio::execution::context));
  // `work` and `outcome` live in this suspended frame until the result is back.
  detail::OffloadOutcome<Result> outcome;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      detail::OffloadInitiation<F, Result>{&workers, &work, &outcome}, boost::asio::use_awaitable);
  co_return outcome.take();
}

// `work()` on a worker thread when `large`, else here and now.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadIf(bool large, F work) {
  if (!large) co_return work();
  co_return co_await offload(std::move(work));
}

}  // namespace ferrowyn
