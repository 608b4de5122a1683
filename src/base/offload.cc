#include "base/offload.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace ferrowyn {

namespace {

// The workers give way to threads of normal priority: to the io thread,
// whose visitors wait for it, and to the local service. Mildly (a nice value
// of 5 takes about a quarter of a core that a normal thread also wants), so
// that a busy machine slows large pages down without starving them.
void lowerThisThreadsPriority() {
#if defined(_WIN32)
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
  // On Linux a nice value belongs to a thread, named by its id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
#endif
}

}  // namespace

boost::asio::execution_context::id OffloadWorkers::id;

OffloadWorkers::OffloadWorkers(boost::asio::execution_context& owner)
    : boost::asio::execution_context::service(owner) {}

OffloadWorkers::~OffloadWorkers() { shutdown(); }

boost::asio::io_context::executor_type OffloadWorkers::executor() {
  std::lock_guard lock(mutex_);
  if (threads_.empty() && !shutDown_) {
    // One core stays for the io thread; two workers at most, as the work
    // comes from that one thread.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const unsigned count = std::clamp(cores - 1, 1u, 2u);
    guard_.emplace(context_.get_executor());
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        lowerThisThreadsPriority();
        context_.run();
      });
  }
  return context_.get_executor();
}

void OffloadWorkers::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    guard_.reset();  // run() returns once the work in hand is done and handed over
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace ferrowyn
