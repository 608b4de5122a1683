// A minimal relay of the same shape as the TCP relay, for the benchmark
// suite's reference rows: how fast this machine moves the same streams over
// one WebSocket-framed connection with nothing else in the way.
//
//   ferrowyn_min_relay server --ws-port P --public-port Q
//       Listens on 127.0.0.1:P for one client (prints "channel PORT") and on
//       127.0.0.1:Q for visitors (prints "public PORT" once the client is
//       connected); 0 picks free ports. Ends when the channel ends.
//   ferrowyn_min_relay client --server HOST:P --local HOST:L
//       Connects to the server (prints "connected") and opens a connection
//       to HOST:L for every visitor. Ends when the channel ends.
//
// The channel is one TCP connection opened with a plain RFC 6455 handshake
// (Upgrade request, Sec-WebSocket-Accept checked) and then carrying
// WebSocket frames, masked from the client as a WebSocket client must and
// unmasked from the server. Binary frames are stream frames as the control
// channel's: a length byte, the stream id, the payload (at most 256 KiB, one
// read of the connection, as the client's relay reads). Text frames
// "open ID" (server to client) and "close ID" (either way) stand for
// "tcp_open" and "tcp_close": a close ends the stream both ways, as
// "tcp_close" does (there is no half-close), after every byte that came
// before it. Neither side fragments messages, and fragmented ones are
// refused.
//
// Plain blocking sockets: one thread reads the channel and writes each
// payload to its connection; one thread per connection reads it and writes
// frames to the channel under a lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadBytes = 256 * 1024;          // one read of a connection, one frame
constexpr uint64_t kMaxFrame = 16 * 1024 * 1024;  // anything larger is a broken peer
constexpr uint8_t kText = 0x1, kBinary = 0x2, kClose = 0x8;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "min_relay: " << what << std::endl;
  std::_Exit(1);
}
[[noreturn]] void failSystem(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in address(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) fail("HOST:PORT wanted, not " + hostPort);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoul(hostPort.substr(colon + 1))));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) fail("bad address " + hostPort);
  return a;
}

int listenOn(uint16_t port, uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = address("127.0.0.1:" + std::to_string(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) failSystem("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

int connectTo(const std::string& hostPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address(hostPort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  setNoDelay(fd);
  return fd;
}

bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov, --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return writeAll(fd, &v, 1);
}

// XORs `n` bytes with the 4-byte mask, starting at mask byte 0; eight bytes
// at a time, since it runs over every byte the client sends.
void applyMask(char* p, size_t n, const uint8_t key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (uint64_t(k32) << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

// Reads of the channel through a buffer, so that small frames cost no
// system call each; large payloads go straight to their destination.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(kReadBytes) {}

  bool exact(char* out, size_t n) {
    const size_t have = std::min(n, end_ - begin_);
    std::memcpy(out, buf_.data() + begin_, have);
    begin_ += have, out += have, n -= have;
    while (n > 0) {
      if (n >= buf_.size()) {
        const ssize_t got = ::read(fd_, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got, n -= static_cast<size_t>(got);
        continue;
      }
      const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      begin_ = 0, end_ = static_cast<size_t>(got);
      const size_t take = std::min(n, end_);
      std::memcpy(out, buf_.data(), take);
      begin_ = take, out += take, n -= take;
    }
    return true;
  }

  // One line of the handshake, without its CRLF.
  bool line(std::string& out) {
    out.clear();
    char c;
    while (exact(&c, 1)) {
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out += c;
      if (out.size() > 8192) return false;
    }
    return false;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

std::string acceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[32];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

struct Stream {
  explicit Stream(int f) : fd(f) {}
  ~Stream() { ::close(fd); }
  const int fd;
  std::atomic<bool> closed{false};  // set by whichever side ends it first
};

class Relay {
 public:
  Relay(int channel, bool client) : channel_(channel), client_(client), in_(channel) {}

  bool clientHandshake(const std::string& host) {
    unsigned char nonce[16], encoded[32];
    std::random_device random;
    for (unsigned char& b : nonce) b = static_cast<unsigned char>(random());
    const std::string key(reinterpret_cast<char*>(encoded), size_t(EVP_EncodeBlock(encoded, nonce, sizeof nonce)));
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(channel_, request)) return false;
    std::string line;
    bool switched = false, accepted = false;
    if (!in_.line(line)) return false;
    switched = line.starts_with("HTTP/1.1 101");
    while (in_.line(line) && !line.empty())
      if (lower(line).starts_with("sec-websocket-accept:")) accepted = trimmed(line.substr(21)) == acceptKey(key);
    return switched && accepted;
  }

  bool serverHandshake() {
    std::string line, key;
    if (!in_.line(line) || !line.starts_with("GET ")) return false;
    while (in_.line(line) && !line.empty())
      if (lower(line).starts_with("sec-websocket-key:")) key = trimmed(line.substr(18));
    if (key.empty()) return false;
    return writeAll(channel_, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n");
  }

  // A stream's connection is up: it enters the table, the peer is told
  // when `announce` (before any frame of it, and before a close from the
  // peer could find it missing), and its reader thread starts.
  void add(const std::string& id, int fd, bool announce) {
    setNoDelay(fd);
    auto s = std::make_shared<Stream>(fd);
    {
      std::lock_guard lock(streamsMutex_);
      streams_[id] = s;
    }
    if (announce) sendText("open " + id);
    std::thread([this, id, s] { pump(id, s); }).detach();
  }

  // The channel's read loop; returns when the channel ends.
  void readLoop(const std::string& localService) {
    std::vector<char> payload;
    for (;;) {
      uint8_t h[2];
      if (!in_.exact(reinterpret_cast<char*>(h), 2)) return;
      const bool fin = h[0] & 0x80, masked = h[1] & 0x80;
      const uint8_t opcode = h[0] & 0x0f;
      uint64_t length = h[1] & 0x7f;
      if (length == 126 || length == 127) {
        uint8_t ext[8];
        const size_t n = length == 126 ? 2 : 8;
        if (!in_.exact(reinterpret_cast<char*>(ext), n)) return;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
      }
      if (!fin || length > kMaxFrame || masked == client_) fail("unexpected frame from the peer");
      uint8_t key[4] = {};
      if (masked && !in_.exact(reinterpret_cast<char*>(key), 4)) return;
      payload.resize(length);
      if (!in_.exact(payload.data(), length)) return;
      if (masked) applyMask(payload.data(), length, key);
      const std::string_view p(payload.data(), length);
      if (opcode == kBinary) {
        if (p.size() < 2 || p.size() < 1 + size_t(uint8_t(p[0]))) fail("short stream frame");
        const size_t idLength = uint8_t(p[0]);
        deliver(std::string(p.substr(1, idLength)), p.substr(1 + idLength));
      } else if (opcode == kText) {
        if (client_ && p.starts_with("open ")) open(std::string(p.substr(5)), localService);
        else if (p.starts_with("close ")) peerClosed(std::string(p.substr(6)));
      } else if (opcode == kClose) {
        return;
      }
    }
  }

  void sendText(std::string_view text) { send(kText, {}, text); }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
  }

  std::shared_ptr<Stream> find(const std::string& id) {
    std::lock_guard lock(streamsMutex_);
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void forget(const std::string& id, const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(streamsMutex_);
    if (const auto it = streams_.find(id); it != streams_.end() && it->second == s) streams_.erase(it);
  }

  // One frame: header, then `head` and `body` as its payload. The client
  // masks a copy; the server writes the pieces as they are.
  void send(uint8_t opcode, std::string_view head, std::string_view body) {
    const size_t length = head.size() + body.size();
    uint8_t h[14];
    size_t n = 2;
    h[0] = 0x80 | opcode;
    if (length < 126) {
      h[1] = static_cast<uint8_t>(length);
    } else if (length <= 0xffff) {
      h[1] = 126, h[2] = uint8_t(length >> 8), h[3] = uint8_t(length);
      n = 4;
    } else {
      h[1] = 127;
      for (int i = 0; i < 8; ++i) h[2 + i] = uint8_t(uint64_t(length) >> (56 - 8 * i));
      n = 10;
    }
    if (!client_) {
      iovec v[3] = {{h, n}, {const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      std::lock_guard lock(writeMutex_);
      if (!writeAll(channel_, v, 3)) std::_Exit(0);  // the channel is gone: so is the relay
      return;
    }
    // A mask per frame from a generator seeded at random, per thread: the
    // key only has to be unforeseeable to whatever reads the connection.
    thread_local std::mt19937 random{std::random_device{}()};
    thread_local std::vector<char> frame;
    h[1] |= 0x80;
    const uint32_t k = static_cast<uint32_t>(random());
    std::memcpy(h + n, &k, 4);
    n += 4;
    frame.resize(n + length);
    std::memcpy(frame.data(), h, n);
    if (!head.empty()) std::memcpy(frame.data() + n, head.data(), head.size());
    if (!body.empty()) std::memcpy(frame.data() + n + head.size(), body.data(), body.size());
    applyMask(frame.data() + n, length, h + n - 4);
    std::lock_guard lock(writeMutex_);
    if (!writeAll(channel_, {frame.data(), frame.size()})) std::_Exit(0);
  }

  // A connection to the channel: each read goes out as one frame; at its
  // end the peer is told, unless the peer ended the stream first.
  void pump(const std::string& id, const std::shared_ptr<Stream>& s) {
    std::string head(1, static_cast<char>(id.size()));
    head += id;
    std::vector<char> buf(kReadBytes);
    for (;;) {
      const ssize_t n = ::read(s->fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || s->closed) break;
      send(kBinary, head, {buf.data(), static_cast<size_t>(n)});
    }
    if (!s->closed.exchange(true)) {
      forget(id, s);
      sendText("close " + id);
    }
    ::shutdown(s->fd, SHUT_RDWR);
  }

  void deliver(const std::string& id, std::string_view payload) {
    const auto s = find(id);
    if (!s) return;  // ended here already; the peer's close is on its way
    if (!writeAll(s->fd, payload) && !s->closed.exchange(true)) {
      forget(id, s);
      ::shutdown(s->fd, SHUT_RDWR);
      sendText("close " + id);
    }
  }

  void open(const std::string& id, const std::string& localService) {
    const int fd = connectTo(localService);
    if (fd < 0) {
      sendText("close " + id);
      return;
    }
    add(id, fd, /*announce=*/false);
  }

  // The peer ended the stream: what was written still goes out, then the
  // connection's end; its reader thread stops at its next read.
  void peerClosed(const std::string& id) {
    const auto s = find(id);
    if (!s || s->closed.exchange(true)) return;
    forget(id, s);
    ::shutdown(s->fd, SHUT_WR);
  }

  const int channel_;
  const bool client_;
  Reader in_;
  std::mutex writeMutex_, streamsMutex_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
};

std::string option(int argc, char** argv, const std::string& name) {
  for (int i = 2; i + 1 < argc; i += 2)
    if (argv[i] == name) return argv[i + 1];
  fail("missing " + name);
}

// A stream id of the length the tunnel server uses (a UUID's 36 characters).
std::string streamID(uint64_t n) {
  char s[40];
  std::snprintf(s, sizeof s, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(n));
  return s;
}

int server(int argc, char** argv) {
  uint16_t wsPort, publicPort;
  const int channelListener = listenOn(static_cast<uint16_t>(std::stoul(option(argc, argv, "--ws-port"))), wsPort);
  const int publicListener = listenOn(static_cast<uint16_t>(std::stoul(option(argc, argv, "--public-port"))), publicPort);
  std::cout << "channel " << wsPort << std::endl;
  const int channel = ::accept4(channelListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (channel < 0) failSystem("accept");
  ::close(channelListener);
  setNoDelay(channel);
  Relay relay(channel, /*client=*/false);
  if (!relay.serverHandshake()) fail("handshake");
  std::cout << "public " << publicPort << std::endl;
  std::thread([&relay, publicListener] {
    for (uint64_t n = 1;; ++n) {
      const int fd = ::accept4(publicListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        failSystem("accept");
      }
      relay.add(streamID(n), fd, /*announce=*/true);
    }
  }).detach();
  relay.readLoop("");
  std::_Exit(0);  // the channel ended: so does every stream, threads and all
}

int client(int argc, char** argv) {
  const std::string server = option(argc, argv, "--server"), local = option(argc, argv, "--local");
  const int channel = connectTo(server);
  if (channel < 0) failSystem("connect " + server);
  Relay relay(channel, /*client=*/true);
  if (!relay.clientHandshake(server)) fail("handshake");
  std::cout << "connected" << std::endl;
  relay.readLoop(local);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server") return server(argc, argv);
  if (mode == "client") return client(argc, argv);
  std::cerr << "usage: ferrowyn_min_relay server --ws-port P --public-port Q\n"
               "       ferrowyn_min_relay client --server HOST:P --local HOST:L\n";
  return 2;
}
