// Forwarding of visitors' HTTP requests: each "request" is performed against
// the local service in a task of its own and answered with "response", or
// with "response_start", "response_chunk"s and "response_end" for a body over
// 64 KiB; a failure is answered with a 502 whose body names the error.
//
// An answer goes out on the channel that is up when its first message is
// sent (it may be a newer one than the request came on: the server may accept
// it there); once its first message went out, the rest follows on that
// channel only, and is abandoned if that channel ends.
//
// Under credit (flow_control) an answer goes on the request's own channel
// only, and each "response_chunk" waits until the server's credit has room
// for it. A request whose body streams ("request_start", streamed_requests)
// has its body queued as it arrives and written to the local service piece
// by piece; credit goes back as the local service takes the bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/local_queue.h"
#include "base/one_shot.h"
#include "base/output.h"
#include "base/task_group.h"
#include "channel/channel.h"
#include "http/local_http_client.h"
#include "protocol/messages.h"
#include "protocol/server_features.h"

namespace ferrowyn {

namespace inspect {
class Recorder;
}
class AnswerChannel;
class ExchangeTrace;
class UploadBody;
class SendWindow;

struct ForwardingSettings {
  std::string localHost;
  int64_t localPort = 0;
  LocalHttpSettings http;
  // The queue of a streamed request body (its bound and budget) and the
  // budget of the windows.
  StreamLimits uploadLimits;
  // The local inspector's record, when it is on.
  std::shared_ptr<inspect::Recorder> recorder;
};

class RequestForwarder : public std::enable_shared_from_this<RequestForwarder> {
 public:
  // Held by shared ownership: request tasks keep it alive.
  RequestForwarder(asio::any_io_executor ex, ForwardingSettings settings, ChannelSource current, Printer print);
  RequestForwarder(const RequestForwarder&) = delete;
  RequestForwarder& operator=(const RequestForwarder&) = delete;

  // Starts the request task for one "request". `tunnelCode` is the code of
  // the welcome it came under (in relay mode its answer is rewritten for the
  // prefix it makes), `features` what that welcome announced.
  // `channel` is the one it came on.
  void handleRequest(std::shared_ptr<Channel> channel, msg::Request request, std::string tunnelCode,
                     ServerFeatures features = {});
  // streamed_requests, on the read loop without waiting: a request whose
  // body follows; a stream frame of a body, queued for its exchange (false
  // when `streamID` names no body); its end.
  void handleRequestStart(std::shared_ptr<Channel> channel, msg::RequestStart start, std::string tunnelCode,
                          ServerFeatures features);
  bool handleBodyFrame(std::string_view streamID, std::string_view payload);
  void handleRequestEnd(const std::string& id);
  // flow_control, without waiting: the server's credit for an answer, and
  // its "blocked" for a request body (false when it names none).
  void handleCredit(const msg::Credit& credit);
  bool handleBlocked(const msg::Blocked& blocked);

  // "request_cancel" (with a server that takes streamed answers): the
  // visitor of request `id` has gone; its exchange with the local service
  // ends, and nothing more is sent for it.
  void cancelRequest(const std::string& id);

  // The end of the client: requests still in flight end without sending
  // more; waits at most `within` for their tasks.
  asio::awaitable<void> finish(std::chrono::milliseconds within);

  int64_t reqCount() const { return reqCount_; }  // answers sent completely
  size_t inFlight() const { return tasks_.size(); }
  LocalHttpClient& httpClient() { return *httpClient_; }

 private:
  asio::awaitable<void> proxyRequestSafe(std::shared_ptr<Channel> channel, msg::Request request,
                                         std::string tunnelCode, ServerFeatures features,
                                         std::shared_ptr<UploadBody> upload);
  asio::awaitable<Error> proxyRequest(msg::Request request, std::string prefix, ServerFeatures features, AnswerChannel& out,
                                      OneShot* visitorGone, UploadBody* upload, ExchangeTrace& trace);

  asio::any_io_executor ex_;
  const ForwardingSettings settings_;
  ChannelSource current_;
  Printer print_;
  std::shared_ptr<LocalHttpClient> httpClient_;
  int64_t reqCount_ = 0;
  std::map<std::string, std::shared_ptr<OneShot>> cancellable_;  // by request id
  std::map<std::string, std::shared_ptr<UploadBody>> uploads_;     // bodies that stream, by request id
  std::map<std::string, std::shared_ptr<UploadBody>> bodies_;      // the same, by the stream id of their frames
  std::map<std::string, std::shared_ptr<SendWindow>> answerCredit_;  // answers under credit, by request id
  TaskGroup tasks_;
};

}  // namespace ferrowyn
