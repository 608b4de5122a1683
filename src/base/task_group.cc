#include "base/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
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
  struct Entry {
    asio::cancellation_signal signal;
    bool done = false;
  };
  // One entry per task; std::list keeps each in place while its task runs.
  std::list<Entry> entries;
  size_t running = 0;
  std::set<asio::steady_timer*> waiters;

  std::list<Entry>::iterator add() {
    ++running;
    return entries.emplace(entries.end());
  }

  void ended(std::shared_ptr<State> self, std::list<Entry>::iterator it, std::exception_ptr e) {
    it->done = true;
    --running;
    // The signal holds the cancellation state that co_spawn is still using
    // while it calls this handler: it goes once the handler has returned.
    asio::post(ex, [self, it] { self->entries.erase(it); });
    if (e && report) {
      const std::string what = describeTaskException(e);
      if (!what.empty()) report(what);
    }
    if (running == 0)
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

namespace {

// co_spawn of a coroutine or of a callable that makes one, bound to a new
// entry of the group.
template <class State, class Task>
void launch(const std::shared_ptr<State>& state, Task task) {
  auto it = state->add();
  asio::co_spawn(state->ex, std::move(task),
                 asio::bind_cancellation_slot(it->signal.slot(),
                                              [s = state, it](std::exception_ptr e) { s->ended(s, it, e); }));
}

}  // namespace

void TaskGroup::spawn(asio::awaitable<void> task) { launch(state_, std::move(task)); }

void TaskGroup::spawn(std::function<asio::awaitable<void>()> makeTask) { launch(state_, std::move(makeTask)); }

void TaskGroup::cancelAll() {
  // Emitting posts the cancellation into each task; none ends during the loop.
  for (auto& e : state_->entries)
    if (!e.done) e.signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> TaskGroup::wait(std::chrono::milliseconds within) {
  auto s = state_;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (s->running > 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(s->ex, deadline);
    s->waiters.insert(&timer);
    struct Leave {
      State& s;
      asio::steady_timer* t;
      ~Leave() { s.waiters.erase(t); }
    } leave{*s, &timer};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return s->running == 0;
}

asio::awaitable<bool> TaskGroup::finish(std::chrono::milliseconds within) {
  // (g++ 12 miscompiles "if (co_await ...) co_return;" followed by more awaits.)
  const bool ended = co_await wait(within);
  if (ended) co_return true;
  cancelAll();
  co_return co_await wait(within);
}

size_t TaskGroup::size() const { return state_->running; }

}  // namespace ferrowyn
