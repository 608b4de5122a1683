// The requests that stop a running client, whatever their source: the
// interrupt and termination signals on Linux; on Windows the console's
// control events (Ctrl+C, Ctrl+Break, the window closed, log-off,
// shut-down), the end of the session, and the stop request that `--stop`
// delivers to a background process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace ferrowyn::platform {

namespace asio = boost::asio;

enum class StopUrgency {
  normal,  // the stop may take what it needs
  urgent,  // the system ends the process soon: the window closed, log-off, shut-down
};

// How long an urgent stop may take in all, from the request to the end of
// the process: the system allows about 5 s after a closed console window or
// at the end of a session.
inline constexpr std::chrono::milliseconds kUrgentStopBudget{4'000};

class StopRequests {
 public:
  virtual ~StopRequests() = default;

  // Installs the handlers of the process; requests are delivered on `io`.
  // `background` says whether this is the background process, which also
  // answers the stop command.
  static std::shared_ptr<StopRequests> install(asio::io_context& io, bool background);

  // The first request; nothing once cancel() has been called. A second
  // request is not delivered.
  virtual asio::awaitable<std::optional<StopUrgency>> wait() = 0;
  // No request will be awaited any more (the client ended by itself).
  virtual void cancel() = 0;
  // The orderly stop is over (closing lines written, PID file removed): a
  // handler that holds the system back during an urgent stop lets go.
  virtual void stopped() = 0;
};

}  // namespace ferrowyn::platform
