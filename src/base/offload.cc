#include "base/offload.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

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

struct Workers {
  explicit Workers(unsigned count) : guard(boost::asio::make_work_guard(context)) {
    for (unsigned i = 0; i < count; ++i)
      threads.emplace_back([this] {
        lowerThisThreadsPriority();
        context.run();
      });
  }
  void join() {
    guard.reset();  // run() returns once the work in hand is done
    for (auto& t : threads) t.join();
  }

  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

std::mutex workersMutex;
Workers* workers = nullptr;  // lives until stopWorkers(), or the end of the process

}  // namespace

boost::asio::any_io_executor workerExecutor() {
  std::lock_guard lock(workersMutex);
  if (!workers) {
    // One core stays for the io thread; two workers at most, as the work
    // comes from that one thread.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    workers = new Workers(std::clamp(cores - 1, 1u, 2u));
  }
  return workers->context.get_executor();
}

void stopWorkers() {
  std::lock_guard lock(workersMutex);
  if (!workers) return;
  workers->join();
  delete workers;
  workers = nullptr;
}

}  // namespace ferrowyn
