// WebSocket pass-through: a visitor's WebSocket reaches the local service
// through a WebSocket of the client's own, and whole messages travel both
// ways as "ws_data" with base64 payloads.
//
// Each pass-through has a handler task (connect, then the writer loop that
// empties its queue into the local WebSocket) and a local reader task, both
// owned here. Like a TCP stream, a pass-through belongs to the channel on
// which its "ws_upgrade" arrived and ends when that channel ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "base/task_group.h"
#include "channel/channel.h"
#include "protocol/messages.h"
#include "base/local_queue.h"

namespace ferrowyn {

struct WsPassThrough;
namespace inspect {
class Recorder;
}

struct WsPassThroughSettings {
  std::string localHost;
  int64_t localPort = 0;
  std::chrono::milliseconds handshakeTimeout{10'000};  // connect and opening handshake together
  StreamLimits limits;  // of each pass-through's queue towards the local WebSocket
  std::shared_ptr<inspect::Recorder> recorder;  // the local inspector's record, when it is on
};

class WsPassThroughs : public std::enable_shared_from_this<WsPassThroughs> {
 public:
  // Held by shared ownership: the tasks keep it alive.
  WsPassThroughs(asio::any_io_executor ex, WsPassThroughSettings settings, Printer print);
  WsPassThroughs(const WsPassThroughs&) = delete;
  WsPassThroughs& operator=(const WsPassThroughs&) = delete;

  // "ws_upgrade" on `channel`: enters the pass-through and starts its
  // handler task. A live pass-through under the same id is closed first,
  // without a "tcp_close".
  void handleWSUpgrade(std::shared_ptr<Channel> channel, msg::WsUpgrade upgrade);
  // "ws_data" (read loop): queued for the pass-through without waiting,
  // also while it opens. A message beyond its queue's bound ends the
  // pass-through with "tcp_close"; none is ever dropped from one that stays
  // open.
  void routeWSData(msg::WsData data);
  // "tcp_close" from the server for a pass-through: it ends and answers with
  // its own "tcp_close".
  void endWSPassThrough(const std::string& streamID);
  // The server's "credit" and "blocked" for a pass-through under credit,
  // without waiting; false when no such pass-through is here.
  bool handleCredit(const msg::Credit& credit);
  bool handleBlocked(const msg::Blocked& blocked);
  // The end of the client: every pass-through ends without sending more;
  // waits at most `within` for their tasks.
  asio::awaitable<void> finish(std::chrono::milliseconds within);

  size_t livePassThroughs() const { return wsProxyChs.size(); }
  size_t runningTasks() const { return tasks_.size(); }

 private:
  asio::awaitable<void> run(std::shared_ptr<WsPassThrough> pt, msg::WsUpgrade upgrade);
  asio::awaitable<Error> openLocalWebSocket(std::shared_ptr<WsPassThrough> pt, const msg::WsUpgrade& upgrade);
  asio::awaitable<void> writerLoop(std::shared_ptr<WsPassThrough> pt);
  asio::awaitable<void> wsLocalReader(std::string streamID, std::shared_ptr<WsPassThrough> pt);

  asio::any_io_executor ex_;
  const WsPassThroughSettings settings_;
  Printer print_;
  // Pass-throughs by stream id, from their "ws_upgrade" to the clean-up.
  std::map<std::string, std::shared_ptr<WsPassThrough>> wsProxyChs;
  TaskGroup tasks_;
};

}  // namespace ferrowyn
