// The relay of raw TCP streams between stream frames on the control channel
// and connections to declared local ports.
//
// A stream belongs to the channel on which its "tcp_open" arrived: its frames
// and its "tcp_close" go on that channel only, and when that channel ends the
// stream ends with it (local connection closed, relay task finished) without
// sending anything anywhere.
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

#include "base/output.h"
#include "base/task_group.h"
#include "channel/channel.h"
#include "protocol/messages.h"

namespace ferrowyn {

struct TcpStream;

struct TcpRelaySettings {
  std::string localHost;             // where local connections go
  std::vector<int64_t> declaredPorts;  // the only ports a "tcp_open" may reach
  // A local service that neither accepts nor refuses must not hold up the
  // read loop for the system's minutes-long connect limit.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds closeWait{2'000};  // how long a close waits for a relay task's end
};

class TcpRelay : public std::enable_shared_from_this<TcpRelay> {
 public:
  // Held by shared ownership: relay tasks keep it alive.
  TcpRelay(asio::any_io_executor ex, TcpRelaySettings settings, Printer print);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // On the read loop of `channel`: connect the local port, answer
  // "tcp_opened" (or "tcp_close"), start the relay task. A live stream under
  // the same id is closed first, without a "tcp_close" (the id now names the
  // new stream).
  asio::awaitable<void> handleTCPOpen(std::shared_ptr<Channel> channel, msg::TcpOpen open);
  // On the read loop: a stream frame's payload written to its local
  // connection. The read loop waits for a slow local reader.
  asio::awaitable<void> handleTCPBinary(std::string_view frame);
  // The server's "tcp_close": the local connection closed; the relay task
  // answers with its own "tcp_close".
  asio::awaitable<void> closeTCPStream(std::string streamID);
  // Close: every stream's local connection closed, each relay's "tcp_close"
  // sent while the channel is still up; waits at most closeWait in all.
  asio::awaitable<void> cleanupAllTCP();
  // The end of the client: waits (at most `within`) for every relay task,
  // cancelling what is left.
  asio::awaitable<void> finish(std::chrono::milliseconds within);

  size_t liveStreams() const { return tcpStreams.size(); }
  size_t runningRelays() const { return relays_.size(); }

 private:
  asio::awaitable<void> tcpLocalRelay(std::string streamID, std::shared_ptr<TcpStream> stream);
  asio::awaitable<void> refuse(Channel& channel, const std::string& streamID, const std::string& why);
  void forget(const std::string& streamID, const std::shared_ptr<TcpStream>& stream);

  asio::any_io_executor ex_;
  const TcpRelaySettings settings_;
  Printer print_;
  // Live streams by stream id; touched only on the io thread. An entry exists
  // from the successful connection until the stream ends.
  std::map<std::string, std::shared_ptr<TcpStream>> tcpStreams;
  TaskGroup relays_;
};

}  // namespace ferrowyn
