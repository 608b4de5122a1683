// The relay of raw TCP streams between stream frames on the control channel
// and connections to declared local ports.
//
// A stream belongs to the channel on which its "tcp_open" arrived: its frames
// and its "tcp_close" go on that channel only, and when that channel ends the
// stream ends with it (local connection closed, its tasks finished) without
// sending anything anywhere.
//
// Nothing of one stream holds the read loop: the local connect runs in the
// stream's own task, and frames for the local side wait in the stream's
// LocalQueue (frames that come while it connects too) for its writer task.
// A stream whose local side falls too far behind (the queue's bound, or no
// progress for the stall limit) is ended alone, with "tcp_close".
//
// A stream opened under credit (flow_control) never gets that far: the
// server sends no more than the window that the stream's local writes hand
// back, and the local side is read only as far as the server's credit goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/task_group.h"
#include "channel/channel.h"
#include "protocol/messages.h"
#include "base/local_queue.h"

namespace ferrowyn {

struct TcpStream;
namespace inspect {
class Recorder;
}

struct TcpRelaySettings {
  std::string localHost;             // where local connections go
  std::vector<int64_t> declaredPorts;  // the only ports a "tcp_open" may reach
  // A local service that neither accepts nor refuses must not hold up the
  // read loop for the system's minutes-long connect limit.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds closeWait{2'000};  // how long a close waits for a relay task's end
  StreamLimits limits;                          // of each stream's queue towards its local side
  std::shared_ptr<inspect::Recorder> recorder;  // the local inspector's record, when it is on
};

class TcpRelay : public std::enable_shared_from_this<TcpRelay> {
 public:
  // Held by shared ownership: relay tasks keep it alive.
  TcpRelay(asio::any_io_executor ex, TcpRelaySettings settings, Printer print);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // On the read loop of `channel`, without waiting: enters the stream and
  // starts its task, which connects the local port, answers "tcp_opened"
  // (or "tcp_close") and relays. A live stream under the same id is closed
  // first, without a "tcp_close" (the id now names the new stream); the new
  // one connects once the old one's task has ended.
  void handleTCPOpen(std::shared_ptr<Channel> channel, msg::TcpOpen open);
  // On the read loop, without waiting: a stream frame's payload queued for
  // its local connection. A frame beyond the stream's bound ends the stream.
  // False when the frame names no TCP stream here (it may be another's).
  bool handleTCPBinary(std::string_view frame);
  // The server's "tcp_close", without waiting: the local connection closed;
  // the stream's task answers with its own "tcp_close".
  void closeTCPStream(const std::string& streamID);
  // The server's "credit" and "blocked" for a stream under credit, without
  // waiting; false when no such stream is here.
  bool handleCredit(const msg::Credit& credit);
  bool handleBlocked(const msg::Blocked& blocked);
  // Close: every stream's local connection closed, each relay's "tcp_close"
  // sent while the channel is still up; waits at most closeWait in all.
  asio::awaitable<void> cleanupAllTCP();
  // The end of the client: waits (at most `within`) for every relay task,
  // cancelling what is left.
  asio::awaitable<void> finish(std::chrono::milliseconds within);

  size_t liveStreams() const;
  size_t runningRelays() const { return relays_.size(); }

 private:
  // The stream's task: connect, then relay local reads as frames.
  asio::awaitable<void> runStream(std::string streamID, std::shared_ptr<TcpStream> stream,
                                  std::shared_ptr<TcpStream> previous, int64_t port);
  asio::awaitable<Error> connectLocal(std::shared_ptr<TcpStream> stream, int64_t port);
  asio::awaitable<void> tcpLocalRelay(std::string streamID, std::shared_ptr<TcpStream> stream);
  asio::awaitable<void> tcpLocalWriter(std::string streamID, std::shared_ptr<TcpStream> stream);
  void forget(const std::string& streamID, const std::shared_ptr<TcpStream>& stream);

  asio::any_io_executor ex_;
  const TcpRelaySettings settings_;
  Printer print_;
  // Streams by stream id; touched only on the io thread. An entry exists
  // from the "tcp_open" until the stream's task ends (a stream being closed
  // keeps its entry, so that a new one under its id waits for its end).
  std::map<std::string, std::shared_ptr<TcpStream>> tcpStreams;
  TaskGroup relays_;
};

}  // namespace ferrowyn
