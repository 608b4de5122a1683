#include "client/tunnel_client.h"

#include "inspect/recorder.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/offload.h"
#include "base/task_group.h"
#include "channel/control_socket.h"
#include "client/registration.h"
#include "direct/negotiation.h"
#include "forwarding/request_forwarding.h"
#include "streams/tcp_relay.h"
#include "streams/tcp_services.h"
#include "streams/ws_passthrough.h"
#include "base/duration_format.h"
#include "http/local_http_client.h"
#include "base/text_util.h"
#include "client/version.h"
#include "channel/ws_url.h"

namespace ferrowyn {

namespace {

// The read deadline of one connection: renewed by every message, ping and
// pong; when it passes, the channel ends: the pending read ends, and so does
// a handler that holds the read loop (a write to a local connection that
// does not read, a local connect, the direct-path negotiation).
// A chain of timer waits owned by the connection and stopped when it ends.
class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  Heartbeat(const asio::any_io_executor& ex, std::chrono::milliseconds period, std::weak_ptr<Channel> channel)
      : timer_(ex), period_(period), channel_(std::move(channel)) {}

  void start() {
    renew();
    arm();
  }
  // Cheap on purpose: it runs for every message.
  void renew() { deadline_ = std::chrono::steady_clock::now() + period_; }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->stopped_) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->arm();
      // The channel ends, and with it whatever the read loop waits for.
      if (auto channel = self->channel_.lock()) channel->end();
    });
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::weak_ptr<Channel> channel_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
};

// How long the end of the client waits for each kind of task once it has
// asked them to end; cancelled tasks end at once in practice.
constexpr std::chrono::milliseconds kFinishWait{1'000};

}  // namespace

TunnelClient::TunnelClient(asio::any_io_executor ex, TunnelClientOptions o)
    : Server(std::move(o.Server)),
      Key(trimSpace(o.Key)),
      LocalPort(o.LocalPort),
      LocalHost(std::move(o.LocalHost)),
      P2P(o.P2P),
      P2PPort(o.P2PPort),
      TCPPorts(trimSpace(o.TCPPorts)),
      HTTPPortMode(o.HTTPPortMode),
      Subdomain(trimSpace(toLowerASCII(o.Subdomain))),
      TCPDefault(o.TCPDefault),
      timing(o.timing),
      httpSettings(o.httpSettings),
      p2pSettings(std::move(o.p2pSettings)),
      streamLimits(std::move(o.streamLimits)),
      print(std::move(o.print)),
      ex_(std::move(ex)),
      recorder_(std::move(o.recorder)) {}

TunnelClient::~TunnelClient() = default;

std::shared_ptr<TunnelClient> NewTunnelClient(asio::any_io_executor ex, TunnelClientOptions options) {
  return std::make_shared<TunnelClient>(std::move(ex), std::move(options));
}

void TunnelClient::buildFeatures() {
  if (tcp_) return;
  const Printer out = print;
  // The traffic goes to the record only when the record keeps it.
  const std::shared_ptr<inspect::Recorder> traffic = recorder_ && recorder_->recordsTraffic() ? recorder_ : nullptr;
  const std::vector<msg::DeclaredService> services = buildTCPServices(TCPPorts);
  if (recorder_) {
    std::vector<std::string> expected;
    if (!Subdomain.empty()) expected.emplace_back("subdomain");
    if (!services.empty()) expected.emplace_back("tcp");
    if (HTTPPortMode) expected.emplace_back("http_port");
    recorder_->expectRegistrations(std::move(expected));
  }
  if (!streamLimits.budget) streamLimits.budget = std::make_shared<MemoryBudget>(kStreamBudgetBytes);
  if (!streamLimits.windowBudget) streamLimits.windowBudget = std::make_shared<MemoryBudget>(kWindowBudgetBytes);
  tcp_ = std::make_shared<TcpRelay>(
      ex_,
      TcpRelaySettings{
          .localHost = LocalHost, .declaredPorts = declaredPorts(services), .limits = streamLimits, .recorder = traffic},
      out);
  passThroughs_ = std::make_shared<WsPassThroughs>(
      ex_,
      WsPassThroughSettings{
          .localHost = LocalHost, .localPort = LocalPort, .limits = streamLimits, .recorder = traffic},
      out);
  forwarder_ = std::make_shared<RequestForwarder>(
      ex_,
      ForwardingSettings{.localHost = LocalHost,
                         .localPort = LocalPort,
                         .http = httpSettings,
                         .uploadLimits = streamLimits,
                         .recorder = traffic},
      [weak = weak_from_this()]() -> std::shared_ptr<Channel> {
        auto self = weak.lock();
        return self ? self->ws : nullptr;
      },
      out);
  DirectAccessSettings directSettings = p2pSettings;
  directSettings.proxy.recorder = traffic;
  direct_ = std::make_unique<DirectAccess>(
      ex_, DirectAccessConfig{.localHost = LocalHost, .localPort = LocalPort, .p2pPort = P2PPort}, directSettings, out);
  registration_ = std::make_shared<ServiceRegistration>(ex_,
                                                        RegistrationConfig{.localPort = LocalPort,
                                                                           .subdomain = Subdomain,
                                                                           .httpPortMode = HTTPPortMode,
                                                                           .tcpDefault = TCPDefault,
                                                                           .declaredServices = services,
                                                                           .subdomainWait = timing.subdomainWait,
                                                                           .recorder = recorder_},
                                                        out);
}

size_t TunnelClient::liveTCPStreams() const { return tcp_ ? tcp_->liveStreams() : 0; }
size_t TunnelClient::livePassThroughs() const { return passThroughs_ ? passThroughs_->livePassThroughs() : 0; }
uint64_t TunnelClient::queuedStreamBytes() const { return streamLimits.budget ? streamLimits.budget->used() : 0; }
uint64_t TunnelClient::bufferedBytes() const {
  return queuedStreamBytes() + (forwarder_ ? forwarder_->httpClient().bufferedBytes() : 0);
}
std::string TunnelClient::transportMode() const { return direct_ ? direct_->mode() : "relay"; }
size_t TunnelClient::runningTasks() const {
  if (!tcp_) return 0;
  return tcp_->runningRelays() + passThroughs_->runningTasks() + forwarder_->inFlight() + registration_->runningTasks();
}

void TunnelClient::printBanner() {
  std::string b;
  b += "\n  Tunnel Client v" + std::string(Version) + " (IPv6/IPv4 P2P + 服务器中转 + HTTP-Port + TCP + Subdomain)\n";
  b += "  服务器:     " + Server + "\n";
  // The key is a secret: never shown whole, neither on the console nor in the log file.
  b += "  密钥:       " + maskKey(Key) + "\n";
  b += "  本地:       " + LocalHost + ":" + std::to_string(LocalPort) + "\n";
  b += "  P2P直连:    " + (P2P ? "自动 (端口 " + std::to_string(P2PPort) + ")" : std::string("禁用 (--no-p2p)")) + "\n";
  if (!TCPPorts.empty()) b += "  TCP转发:    " + TCPPorts + "\n";
  if (!Subdomain.empty()) b += "  子域名:     " + Subdomain + "\n";
  b += "\n";
  say(b);
  if (!bannerNote.empty()) say(bannerNote);
}

asio::awaitable<Error> TunnelClient::Run(std::shared_ptr<CancelContext> ctx) {
  auto self = shared_from_this();
  printBanner();
  buildFeatures();
  while (running_) {
    if (ctx->cancelled()) {
      running_ = false;
      break;
    }
    const Error err = co_await connect(ctx);
    const bool occupied = errOccupied;
    if (err) {
      if (occupied) {
        say("  [占用] " + err.text() + "\n");
        errOccupied = false;
      } else {
        say("  [错误] " + err.text() + "\n");
      }
    }
    if (!running_) break;
    // Direct access is negotiated anew after every welcome.
    co_await direct_->stopP2P();
    if (occupied)
      co_await reconnectOccupied(ctx);
    else
      co_await reconnect(ctx);
  }
  co_await finishAll();
  co_return Error();
}

asio::awaitable<void> TunnelClient::finishAll() {
  // Each step asks its tasks to end and waits at most kFinishWait for them
  // (those of a stopped direct-access proxy up to its shutdown grace).
  co_await direct_->stopP2P();
  co_await direct_->finish(kFinishWait);
  co_await passThroughs_->finish(kFinishWait);
  co_await forwarder_->finish(kFinishWait);
  co_await tcp_->finish(kFinishWait);
  co_await registration_->finish(kFinishWait);
}

asio::awaitable<Error> TunnelClient::connect(std::shared_ptr<CancelContext> ctx) {
  const std::string url = buildWebSocketURL(Server, Key);
  say("  [连接中]...\n");
  if (recorder_) recorder_->channelDialling(Server);
  std::string parseError;
  const auto endpoint = parseWsURL(url, &parseError);
  if (!endpoint) // The key never appears in the message: it is shown as "***" whatever it
  // holds ("&" included). The reason concerns the server part only.
  if (!endpoint) co_return Error("连接失败: parse " + buildWebSocketURL(Server, "***") + ": " + parseError);

  auto dial = co_await dialControlSocket(ex_, *endpoint, DialOptions{timing.handshakeTimeout, timing.closeGrace}, ctx);
  if (dial.error) {
    if (recorder_) recorder_->channelDown(0, dial.error.text());
    co_return Error::wrap("连接失败: ", dial.error);
  }
  if (recorder_) recorder_->channelUp();
  const auto channel = std::make_shared<Channel>(ex_, dial.socket);
  ws = channel;
  retryCount = 0;

  auto heartbeat = std::make_shared<Heartbeat>(ex_, timing.readDeadline, channel);
  channel->socket().setControlFrameHandler([hb = std::weak_ptr<Heartbeat>(heartbeat)] {
    if (auto h = hb.lock()) h->renew();
  });
  heartbeat->start();
  // Cancelling the run ends the channel, and a read that may otherwise wait
  // for minutes.
  auto cancelReg = ctx->onCancel([channel] { channel->end(); });

  Error result;
  int closeCode = 0;
  std::string closeText = "the connection ended";
  while (!ctx->cancelled() && !channel->ended()) {
    const ReadResult r = co_await channel->socket().read();
    if (r.status == ReadStatus::closed) {
      result = classifyClose(r.closeCode, r.closeText);
      closeCode = r.closeCode;
      closeText = r.closeText;
      break;
    }
    if (r.status == ReadStatus::error) break;  // deadline, network failure, or Close()
    heartbeat->renew();
    if (r.binary) {
      handleBinary(r.data);
    } else {
      // A long message (a large request body) is parsed on a worker thread;
      // the next read waits for it, so messages keep their order. One so
      // large that its body is decoded in place leaves the socket with its
      // storage. (Branched here rather than through offloadIf: this runs for
      // every message, and the small ones need no coroutine frame of their
      // own.)
      const std::string_view payload = r.data;
      std::optional<msg::ServerMessage> m;
      if (payload.size() >= msg::kInPlaceBodyBytes) {
        auto parse = [owned = channel->socket().takeMessage()]() mutable {
          return msg::parseOwnedServerMessage(std::move(owned));
        };
        m = co_await offload(std::move(parse));
      } else if (payload.size() >= kOffloadBytes) {
        m = co_await offload([payload] { return msg::parseServerMessage(payload); });
      } else {
        m = msg::parseServerMessage(payload);
      }
      if (m) co_await dispatch(channel, std::move(*m));
    }
  }

  heartbeat->stop();
  cancelReg.reset();
  // Everything that belongs to this connection ends with it: its streams and
  // pass-throughs close their local connections and send nothing more.
  channel->end();
  if (ws == channel) ws.reset();
  if (recorder_) recorder_->channelDown(closeCode, closeText);
  co_return result;
}

Error TunnelClient::classifyClose(uint16_t code, const std::string& text) {
  switch (code) {
    case 1000:
    case 1001: return Error();
    case msg::kCloseHeartbeatTimeout: return Error("心跳超时，服务器断开连接");
    case msg::kCloseReplaced: return Error("连接被新连接替换");
    case msg::kCloseOccupied:
      // Another client holds the tunnel: wait longer before trying again.
      errOccupied = true;
      return Error("隧道已被其他客户端占用，等待重连");
    default: return Error("WebSocket 读取错误: " + text);
  }
}

int64_t TunnelClient::jitter(int64_t below) {
  if (below <= 0) return 0;
  return std::uniform_int_distribution<int64_t>(0, below - 1)(rng_);
}

asio::awaitable<void> TunnelClient::reconnect(std::shared_ptr<CancelContext> ctx) {
  if (!running_) co_return;
  const int64_t attempt = retryCount++;
  const auto delay = backoffDelay(attempt, jitter(timing.backoffJitterMs), timing);
  say("  [重连] " + formatDuration(delay) + " 后...\n");
  if (!co_await ctx->sleep(delay)) running_ = false;
}

asio::awaitable<void> TunnelClient::reconnectOccupied(std::shared_ptr<CancelContext> ctx) {
  if (!running_) co_return;
  const auto delay = occupiedDelay(jitter(timing.occupiedJitterMs), timing);
  say("  [重连] 隧道被占用，" + formatDuration(delay) + " 后重试...\n");
  if (!co_await ctx->sleep(delay)) running_ = false;
}

asio::awaitable<void> TunnelClient::Close() {
  auto self = shared_from_this();
  running_ = false;
  buildFeatures();
  co_await direct_->stopP2P();
  // Each relay's "tcp_close" goes out while the channel is still up.
  co_await tcp_->cleanupAllTCP();
  registration_->stop();
  if (auto channel = std::move(ws)) {
    ws.reset();
    co_await channel->close(1000);
  }
  // The channel has ended: pass-throughs and requests still in flight end
  // without sending more.
  co_await passThroughs_->finish(kFinishWait);
  co_await forwarder_->finish(kFinishWait);
}

asio::awaitable<Error> TunnelClient::sendText(std::string payload) {
  if (!ws) co_return Error("WebSocket 未连接");
  const auto channel = ws;
  co_return co_await channel->sendText(std::move(payload));
}

asio::awaitable<Error> TunnelClient::sendBinary(std::string_view data) {
  if (!ws) co_return Error("WebSocket 未连接");
  const auto channel = ws;
  co_return co_await channel->sendBinary(data);
}

}  // namespace ferrowyn
