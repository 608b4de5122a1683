// Inspector: the local inspector's HTTP server (FERROWYN_INSPECT=ADDR:PORT).
// It shows what the Recorder keeps (a page, a JSON API and a live feed),
// replays a captured request against the local service, and gives
// Prometheus metrics and a readiness check. Every answer needs the token
// made at start; requests for another Host are refused (DNS rebinding).
// Beast stays inside the .cc file.
//
// Bounds: kMaxConnections connections at once (more get 503 and are
// closed), request heads of kMaxHead bytes read within kHeadTimeout, replay
// bodies of kMaxBody bytes, kLiveQueueBytes queued per live reader (beyond
// it the queue is dropped and the reader told to resync), a live reader
// that takes nothing for kLiveWriteTimeout is dropped.
//
// Lives on the io thread; not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/local_http_client.h"
#include "inspect/recorder.h"

namespace ferrowyn::inspect {

namespace asio = boost::asio;

constexpr size_t kMaxConnections = 64;
constexpr uint32_t kMaxHead = 64 * 1024;
constexpr uint64_t kMaxBody = 1 << 20;
constexpr std::chrono::seconds kHeadTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr size_t kLiveQueueBytes = 1 << 20;
constexpr std::chrono::seconds kLiveWriteTimeout{60};
constexpr std::chrono::seconds kKeepAliveComment{15};
constexpr std::chrono::seconds kReplayLimit{120};
constexpr std::chrono::seconds kStopLimit{5};

// "ADDR:PORT" with an IP address ("127.0.0.1:4040", "[::1]:4040") or
// "localhost" (127.0.0.1); the port 0..65535 (0: any free one). Nothing
// else: `error` says why.
struct ListenAddress {
  std::string host;  // the address, without brackets
  uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error);

// The bytes of a secret from the system's CSPRNG, as lower-case hex.
std::string randomToken(size_t bytes = 32);

class Inspector {
 public:
  // The bytes of the client's memory budget in use (ferrowyn_buffered_bytes).
  using BufferedBytes = std::function<uint64_t()>;

  // `recorder` may be null: the inspector then makes its own.
  Inspector(asio::any_io_executor ex, std::string listen, std::string localHost, uint16_t localPort,
            LocalHttpSettings localSettings, BufferedBytes buffered = nullptr,
            std::shared_ptr<Recorder> recorder = nullptr);
  ~Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Parses the address, listens on it and serves on tasks of its own.
  Error start();
  // Closes the listener and every connection (live feeds too), and waits
  // for the tasks, at most kStopLimit. Safe after a failed start and more
  // than once.
  asio::awaitable<void> stop();

  const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
  // host:port as bound ("[::1]:4040"), "" before start.
  std::string address() const;
  std::string token() const { return token_; }
  // "http://ADDR:PORT/?token=TOKEN".
  std::string url() const;

  // For tests and the status: open connections, live readers, and the most
  // bytes queued for one live reader now.
  size_t connections() const;
  size_t liveReaders() const;
  size_t liveQueuedBytes() const;

  struct Server;

 private:
  asio::any_io_executor ex_;
  std::string listen_;
  std::string localHost_;
  uint16_t localPort_;
  LocalHttpSettings localSettings_;
  BufferedBytes buffered_;
  std::shared_ptr<Recorder> recorder_;
  std::string token_;
  std::shared_ptr<Server> server_;
  bool stopped_ = false;
};

}  // namespace ferrowyn::inspect
