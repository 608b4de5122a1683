// Forwarding of visitors' HTTP requests: each "request" is performed against
// the local service in a task of its own and answered with "response", or
// with "response_start", "response_chunk"s and "response_end" for a body over
// 64 KiB; a failure is answered with a 502 whose body names the error.
//
// An answer goes out on the channel that is up when its first message is
// sent (it may be a newer one than the request came on: the server may accept
// it there); once its first message went out, the rest follows on that
// channel only, and is abandoned if that channel ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/one_shot.h"
#include "base/output.h"
#include "base/task_group.h"
#include "channel/channel.h"
#include "http/local_http_client.h"
#include "protocol/messages.h"
#include "protocol/server_features.h"

namespace ferrowyn {

class AnswerChannel;

struct ForwardingSettings {
  std::string localHost;
  int64_t localPort = 0;
  LocalHttpSettings http;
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
  void handleRequest(msg::Request request, std::string tunnelCode, ServerFeatures features = {});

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
  asio::awaitable<void> proxyRequestSafe(msg::Request request, std::string tunnelCode, ServerFeatures features);
  asio::awaitable<Error> proxyRequest(msg::Request request, std::string prefix, ServerFeatures features, AnswerChannel& out,
                                      OneShot* visitorGone);

  asio::any_io_executor ex_;
  const ForwardingSettings settings_;
  ChannelSource current_;
  Printer print_;
  std::shared_ptr<LocalHttpClient> httpClient_;
  int64_t reqCount_ = 0;
  std::map<std::string, std::shared_ptr<OneShot>> cancellable_;  // by request id
  TaskGroup tasks_;
};

}  // namespace ferrowyn
