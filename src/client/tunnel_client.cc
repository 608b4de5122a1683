#include "client/tunnel_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "channel/control_socket.h"
#include "base/duration_format.h"
#include "http/local_http_client.h"
#include "base/text_util.h"
#include "client/version.h"
#include "channel/ws_url.h"

namespace ferrowyn {

namespace {

// The read deadline of one connection: renewed by every message, ping and
// pong; when it passes, the connection is dropped and the pending read ends.
// A chain of timer waits owned by the connection and stopped when it ends.
class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  Heartbeat(const asio::any_io_executor& ex, std::chrono::milliseconds period, std::weak_ptr<ControlSocket> sock)
      : timer_(ex), period_(period), sock_(std::move(sock)) {}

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
      if (auto sock = self->sock_.lock()) sock->drop();
    });
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::weak_ptr<ControlSocket> sock_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
};

}  // namespace

TunnelClient::TunnelClient(asio::any_io_executor ex, std::string server, std::string key, int64_t localPort,
                           std::string localHost, bool p2p, int64_t p2pPort, std::string tcpPorts, bool httpPortMode,
                           std::string subdomain)
    : Server(std::move(server)),
      Key(trimSpace(key)),
      LocalPort(localPort),
      LocalHost(std::move(localHost)),
      P2P(p2p),
      P2PPort(p2pPort),
      TCPPorts(trimSpace(tcpPorts)),
      HTTPPortMode(httpPortMode),
      Subdomain(trimSpace(toLowerASCII(subdomain))),
      ex_(ex),
      wsMutex(ex),
      declaredServices_(buildTCPServices()) {}

std::shared_ptr<TunnelClient> NewTunnelClient(asio::any_io_executor ex, std::string server, std::string key,
                                              int64_t localPort, std::string localHost, bool p2p, int64_t p2pPort,
                                              std::string tcpPorts, bool httpPortMode, std::string subdomain) {
  return std::make_shared<TunnelClient>(std::move(ex), std::move(server), std::move(key), localPort,
                                        std::move(localHost), p2p, p2pPort, std::move(tcpPorts), httpPortMode,
                                        std::move(subdomain));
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
}

asio::awaitable<Error> TunnelClient::Run(std::shared_ptr<CancelContext> ctx) {
  printBanner();
  if (!httpClient) httpClient = std::make_shared<LocalHttpClient>(ex_, httpSettings);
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
    co_await stopP2P();
    if (occupied)
      co_await reconnectOccupied(ctx);
    else
      co_await reconnect(ctx);
  }
  co_return Error();
}

asio::awaitable<Error> TunnelClient::connect(std::shared_ptr<CancelContext> ctx) {
  const std::string url = buildWebSocketURL(Server, Key);
  say("  [连接中]...\n");
  std::string parseError;
  const auto endpoint = parseWsURL(url, &parseError);
  if (!endpoint) co_return Error("连接失败: parse " + redactKey(url) + ": " + parseError);

  auto dial = co_await dialControlSocket(ex_, *endpoint, DialOptions{timing.handshakeTimeout, timing.closeGrace}, ctx);
  if (dial.error) co_return Error::wrap("连接失败: ", dial.error);
  const std::shared_ptr<ControlSocket> sock = dial.socket;
  {
    auto lock = co_await wsMutex.lock();
    ws = sock;
  }
  retryCount = 0;

  auto heartbeat = std::make_shared<Heartbeat>(ex_, timing.readDeadline, sock);
  sock->setControlFrameHandler([hb = std::weak_ptr<Heartbeat>(heartbeat)] {
    if (auto h = hb.lock()) h->renew();
  });
  heartbeat->start();
  // Cancelling the run ends a read that may otherwise wait for minutes.
  auto cancelReg = ctx->onCancel([sock] { sock->drop(); });

  Error result;
  while (!ctx->cancelled()) {
    const ReadResult r = co_await sock->read();
    if (r.status == ReadStatus::closed) {
      result = classifyClose(r.closeCode, r.closeText);
      break;
    }
    if (r.status == ReadStatus::error) break;  // deadline, network failure, or Close()
    heartbeat->renew();
    if (r.binary) {
      co_await handleTCPBinary(r.data);
    } else if (auto msg = decodeMessage(r.data)) {
      co_await handleMessage(ctx, std::move(*msg));
    }
  }

  heartbeat->stop();
  cancelReg.reset();
  // Dropping first also frees a writer that is stuck on this connection and
  // holds the write lock.
  sock->drop();
  {
    auto lock = co_await wsMutex.lock();
    if (ws == sock) ws.reset();
  }
  co_return result;
}

Error TunnelClient::classifyClose(uint16_t code, const std::string& text) {
  switch (code) {
    case 1000:
    case 1001: return Error();
    case 4008: return Error("心跳超时，服务器断开连接");
    case 4009: return Error("连接被新连接替换");
    case 4010:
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
  running_ = false;
  co_await stopP2P();
  co_await cleanupAllTCP();
  if (statusDone) statusDone->fire();
  auto lock = co_await wsMutex.lock();
  if (ws) {
    auto sock = std::move(ws);
    ws.reset();
    co_await sock->close(1000);
  }
}

asio::awaitable<Error> TunnelClient::sendJSON(const Message& v) { return sendEncoded(encodeJSON(v)); }

asio::awaitable<Error> TunnelClient::sendEncoded(std::string payload) {
  auto lock = co_await wsMutex.lock();
  if (!ws) co_return Error("WebSocket 未连接");
  const auto sock = ws;
  co_return co_await sock->write(false, payload);
}

asio::awaitable<Error> TunnelClient::sendOn(std::shared_ptr<ControlSocket> conn, bool binary,
                                            std::string_view payload) {
  auto lock = co_await wsMutex.lock();
  if (!ws || ws != conn) co_return Error("WebSocket 未连接");
  co_return co_await conn->write(binary, payload);
}

asio::awaitable<Error> TunnelClient::sendBinary(std::string_view data) {
  auto lock = co_await wsMutex.lock();
  if (!ws) co_return Error("WebSocket 未连接");
  const auto sock = ws;
  co_return co_await sock->write(true, data);
}

void TunnelClient::spawnTask(asio::awaitable<void> task) {
  ++liveTasks_;
  asio::co_spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    --self->liveTasks_;
    if (!e) return;
    // A task's own handler catches what it expects; this is the last resort
    // that keeps one faulty task from ending the process.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      self->say(std::string("  [错误] 任务异常: ") + ex.what() + "\n");
    } catch (...) {
      self->say("  [错误] 任务异常\n");
    }
  });
}

}  // namespace ferrowyn
