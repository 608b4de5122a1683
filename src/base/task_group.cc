#include "base/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <list>
#include <set>
#include <string>

namespace ferrowyn {

struct TaskGroup::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  Reporter report;
  // One signal per running task; std::list keeps each in place while its
  // task runs.
  std::list<asio::cancellation_signal> signals;
  std::set<asio::steady_timer*> waiters;

  void ended(std::list<asio::cancellation_signal>::iterator it, std::exception_ptr e) {
    signals.erase(it);
    if (e && report) {
      const std::string what = describeTaskException(e);
      if (!what.empty()) report(what);
    }
    if (signals.empty())
      for (auto* w : waiters) w->cancel();
  }
};

std::string describeTaskException(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) return "";
    return ex.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

TaskGroup::TaskGroup(asio::any_io_executor ex, Reporter report) : state_(std::make_shared<State>(std::move(ex))) {
  state_->report = std::move(report);
}

TaskGroup::~TaskGroup() {
  cancelAll();
  state_->report = nullptr;
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto it = state_->signals.emplace(state_->signals.end());
  asio::co_spawn(state_->ex, std::move(task),
                 asio::bind_cancellation_slot(it->slot(), [s = state_, it](std::exception_ptr e) { s->ended(it, e); }));
}

void TaskGroup::spawn(std::function<asio::awaitable<void>()> makeTask) {
  auto it = state_->signals.emplace(state_->signals.end());
  asio::co_spawn(state_->ex, std::move(makeTask),
                 asio::bind_cancellation_slot(it->slot(), [s = state_, it](std::exception_ptr e) { s->ended(it, e); }));
}

void TaskGroup::cancelAll() {
  // A signal's handler may complete its task at once; step carefully.
  for (auto it = state_->signals.begin(); it != state_->signals.end();) {
    auto next = std::next(it);
    it->emit(asio::cancellation_type::terminal);
    it = next;
  }
}

asio::awaitable<bool> TaskGroup::wait(std::chrono::milliseconds within) {
  auto s = state_;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!s->signals.empty() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(s->ex, deadline);
    s->waiters.insert(&timer);
    struct Leave {
      State& s;
      asio::steady_timer* t;
      ~Leave() { s.waiters.erase(t); }
    } leave{*s, &timer};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return s->signals.empty();
}

size_t TaskGroup::size() const { return state_->signals.size(); }

}  // namespace ferrowyn
