#include "base/offload.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace ferrowyn {

namespace {

std::mutex poolMutex;
boost::asio::thread_pool* pool = nullptr;  // lives until stopWorkers(), or the end of the process

}  // namespace

boost::asio::thread_pool& workerPool() {
  std::lock_guard lock(poolMutex);
  if (!pool) {
    // Two threads: the work comes from one io thread, and the machine's
    // other cores belong to the local service and the visitors.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    pool = new boost::asio::thread_pool(threads);
  }
  return *pool;
}

void stopWorkers() {
  std::lock_guard lock(poolMutex);
  if (!pool) return;
  pool->join();
  delete pool;
  pool = nullptr;
}

}  // namespace ferrowyn
