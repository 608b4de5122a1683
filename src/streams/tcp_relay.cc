// TCP services: the declaration of --tcp-ports to the server, and the relay of
// raw TCP streams between the server's stream frames and local ports.
//
// A stream frame is one binary message: one byte L, the L bytes of the stream
// id, then the payload, up to the end of the message.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/text_util.h"
#include "client/tunnel_client.h"

namespace ferrowyn {

using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kRelayBufferBytes = 256 * 1024;
constexpr size_t kMaxStreamID = 255;  // its length must fit the frame's length byte
constexpr std::chrono::seconds kCloseWait{2};
// A local service that neither accepts nor refuses must not hold up the
// control channel's read loop for the system's minutes-long connect limit.
constexpr std::chrono::seconds kLocalConnectTimeout{10};

const char* wellKnownName(int64_t port) {
  switch (port) {
    case 21: return "ftp";
    case 22: return "ssh";
    case 3306: return "mysql";
    case 5432: return "postgresql";
    case 6379: return "redis";
    case 27017: return "mongodb";
    default: return nullptr;
  }
}

// A decimal integer with an optional sign; nothing for anything else,
// including values beyond the 64-bit range.
std::optional<int64_t> parseSigned(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Message streamMessage(const char* type, const std::string& streamID) {
  return Message{{"type", type}, {"stream_id", streamID}};
}

}  // namespace

// One live stream: the connection to the local port, owned by the stream, and
// the signal that its relay task has ended.
struct TcpStream {
  TcpStream(tcp::socket s, asio::any_io_executor ex) : conn(std::move(s)), done(std::move(ex)) {}
  void closeConn() {
    boost::system::error_code ignored;
    conn.close(ignored);
  }
  tcp::socket conn;
  OneShot done;
};

std::vector<Message> TunnelClient::buildTCPServices() const {
  std::vector<Message> services;
  std::string_view rest = TCPPorts;
  for (;;) {
    const size_t comma = rest.find(',');
    if (const auto port = parseSigned(trimSpace(rest.substr(0, comma)))) {
      const char* known = wellKnownName(*port);
      services.push_back(
          Message{{"local_port", *port}, {"name", known ? std::string(known) : "tcp-" + std::to_string(*port)}});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return services;
}

void TunnelClient::handleTCPRegistered(const Message& msg) {
  const Message* services = findMember(msg, "services");
  if (!services || !services->is_array()) return;
  const std::string subdomainHost = textMember(msg, "subdomain_host");
  tcpServices.clear();
  for (const Message& svc : *services) {
    if (!svc.is_object()) continue;
    tcpServices.push_back(svc);
    std::string name = textMember(svc, "name");
    if (name.empty()) name = "tcp";
    const std::string localPort = std::to_string(toInt(svc, "local_port"));
    const std::string publicPort = std::to_string(toInt(svc, "public_port"));
    const std::string head = "  [TCP] " + name + " -> localhost:" + localPort;
    if (subdomainHost.empty()) {
      say(head + " (公网端口: " + publicPort + ")\n");
    } else if (textMember(svc, "routing") == "subdomain") {
      say(head + " (子域名: " + subdomainHost + ":" + publicPort + ")\n");
    } else {
      say(head + " (公网: " + subdomainHost + ":" + publicPort + ") [端口冲突，已回退到范围端口]\n" +
          "        提示: 端口 " + localPort + " 已被其他子域名占用，使用 ferrowyn-connect " + Subdomain + ":" +
          localPort + " 或改用其他端口\n");
    }
  }
}

asio::awaitable<void> TunnelClient::handleTCPOpen(const Message& msg) {
  const std::string streamID = textMember(msg, "stream_id");
  const int64_t port = toInt(msg, "local_port");
  if (streamID.empty() || port == 0) co_return;
  const std::string portText = std::to_string(port);

  // An id that cannot be carried in a stream frame would mix its bytes up
  // with another stream's; refuse it before connecting anything.
  if (streamID.size() > kMaxStreamID) {
    co_await sendJSON(streamMessage("tcp_close", streamID));
    co_return;
  }
  // Only the ports the user chose to expose are reachable: the server must
  // not reach every other service on this machine.
  const bool declared = std::any_of(declaredServices_.begin(), declaredServices_.end(),
                                    [&](const Message& s) { return toInt(s, "local_port") == port; });
  if (!declared) {
    say("  [TCP] 连接本地端口 " + portText + " 失败: 端口未在 --tcp-ports 中声明\n");
    co_await sendJSON(streamMessage("tcp_close", streamID));
    co_return;
  }

  const std::string address = LocalHost + ":" + portText;
  // The system resolver would wrap a port above 65535 round to another one.
  if (port < 1 || port > 65535) {
    say("  [TCP] 解析地址失败 " + address + ": invalid port\n");
    co_await sendJSON(streamMessage("tcp_close", streamID));
    co_return;
  }
  tcp::resolver resolver(ex_);
  auto [rec, results] = co_await resolver.async_resolve(LocalHost, portText, as_tuple(use_awaitable));
  if (!rec && results.empty()) rec = asio::error::host_not_found;
  if (rec) {
    say("  [TCP] 解析地址失败 " + address + ": " + rec.message() + "\n");
    co_await sendJSON(streamMessage("tcp_close", streamID));
    co_return;
  }
  // One address, IPv4 preferred, and only that one is tried.
  tcp::endpoint target = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }

  // Shared with the time limit's handler, which may run after this frame moved on.
  auto sock = std::make_shared<tcp::socket>(ex_);
  asio::steady_timer limit(ex_, kLocalConnectTimeout);
  limit.async_wait([sock](boost::system::error_code ec) {
    if (!ec) sock->close(ec);
  });
  auto [cec] = co_await sock->async_connect(target, as_tuple(use_awaitable));
  const bool timedOut = limit.cancel() == 0 && cec;
  if (cec) {
    const std::string why = timedOut ? "connect timed out" : cec.message();
    say("  [TCP] 连接本地端口 " + portText + " 失败: " + why + "\n");
    co_await sendJSON(streamMessage("tcp_close", streamID));
    co_return;
  }
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);

  auto stream = std::make_shared<TcpStream>(std::move(*sock), ex_);
  tcpStreams[streamID] = stream;
  // "tcp_opened" goes out before the relay starts, so it always reaches the
  // server ahead of the stream's first frame.
  co_await sendJSON(streamMessage("tcp_opened", streamID));
  spawnTask(tcpLocalRelay(streamID, stream));
}

asio::awaitable<void> TunnelClient::tcpLocalRelay(std::string streamID, std::shared_ptr<TcpStream> stream) {
  auto self = shared_from_this();
  // Not zeroed: the pages of an idle stream's buffer are never touched.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
  for (;;) {
    auto [ec, n] = co_await stream->conn.async_read_some(asio::buffer(buffer.get(), kRelayBufferBytes),
                                                         as_tuple(use_awaitable));
    if (ec || n == 0) break;
    // Each frame at its exact size, so the buffer is free again at once.
    std::string frame(1 + streamID.size() + n, '\0');
    frame[0] = static_cast<char>(streamID.size());
    std::memcpy(frame.data() + 1, streamID.data(), streamID.size());
    std::memcpy(frame.data() + 1 + streamID.size(), buffer.get(), n);
    // Waiting for the write keeps a fast local source from filling memory.
    if (co_await sendBinary(frame)) break;
  }

  stream->done.fire();
  if (auto it = tcpStreams.find(streamID); it != tcpStreams.end() && it->second == stream) tcpStreams.erase(it);
  stream->closeConn();
  co_await sendJSON(streamMessage("tcp_close", streamID));
}

asio::awaitable<void> TunnelClient::handleTCPBinary(std::string_view frame) {
  if (frame.size() < 2) co_return;
  const size_t idLength = static_cast<unsigned char>(frame[0]);
  if (frame.size() < 1 + idLength) co_return;
  const std::string streamID(frame.substr(1, idLength));
  const std::string_view payload = frame.substr(1 + idLength);
  const auto it = tcpStreams.find(streamID);
  if (it == tcpStreams.end() || payload.empty()) co_return;
  const auto stream = it->second;
  // The read loop waits for a slow local reader: the frame's bytes live in
  // the channel's read buffer until the next read.
  auto [ec, n] = co_await asio::async_write(stream->conn, asio::buffer(payload), as_tuple(use_awaitable));
  if (ec) co_await closeTCPStream(streamID);
}

asio::awaitable<void> TunnelClient::closeTCPStream(std::string streamID) {
  const auto it = tcpStreams.find(streamID);
  if (it == tcpStreams.end()) co_return;
  const auto stream = it->second;
  tcpStreams.erase(it);
  // The relay's pending read fails now; its clean-up sends "tcp_close".
  stream->closeConn();
  co_await stream->done.wait(kCloseWait);
}

asio::awaitable<void> TunnelClient::cleanupAllTCP() {
  const auto snapshot = std::move(tcpStreams);
  tcpStreams.clear();
  for (const auto& [id, stream] : snapshot) {
    stream->closeConn();
    co_await stream->done.wait(kCloseWait);
  }
  tcpServices.clear();
}

}  // namespace ferrowyn
