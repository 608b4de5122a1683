// The owner of a set of coroutines: it starts them, can cancel them, and can
// wait for them to end. Nothing it starts is detached: an exception that
// escapes a task is reported once through `report` (a cancelled task's
// operation_aborted is its normal end, not reported), and the group knows at
// every moment which of its tasks are still running.
//
// Cancelling is Asio's terminal per-operation cancellation: the operation the
// task waits on ends with operation_aborted, and the task's next co_await of
// an operation throws it, so a cancelled task sends nothing more.
//
// Lives on the io_context thread; not thread-safe. Destroying the group
// cancels what is left (the tasks then end on their own).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <exception>
#include <string>
#include <string_view>

namespace ferrowyn {

namespace asio = boost::asio;

class TaskGroup {
 public:
  // Receives the text of an exception that escaped a task.
  using Reporter = std::function<void(std::string_view what)>;

  explicit TaskGroup(asio::any_io_executor ex, Reporter report = nullptr);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor. Pass coroutines that own (by value
  // or shared ownership) everything they touch.
  void spawn(asio::awaitable<void> task);
  // The same for a callable that makes the coroutine (a lambda, passed
  // uninvoked): the group keeps it alive, with its captures, until the
  // coroutine ends.
  void spawn(std::function<asio::awaitable<void>()> makeTask);

  // Asks every running task to stop (terminal cancellation).
  void cancelAll();

  // Waits until no task is left, or `within` has passed; returns whether
  // none is left.
  asio::awaitable<bool> wait(std::chrono::milliseconds within);

  // The end of the owner: waits at most `within` for the tasks to end by
  // themselves, then cancels what is left and waits as long again.
  asio::awaitable<bool> finish(std::chrono::milliseconds within);

  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The text of an exception for a status line; "" for a cancelled task's
// operation_aborted (not a fault).
std::string describeTaskException(std::exception_ptr e);

}  // namespace ferrowyn
