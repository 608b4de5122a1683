// A local HTTP service on 127.0.0.1 with a free port, for request
// forwarding. A handler picks each answer; answers are written as raw bytes,
// so a test can also send garbage, stop halfway or never answer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrowyn::testing {

struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // The value of the first header named `name` (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct CannedResponse {
  enum class Behaviour {
    normal,        // status line, headers, Content-Length, body
    hang,          // never answer
    hangInBody,    // headers promising the body, half of it, then nothing
    garbage,       // bytes that are not HTTP, then close
    closeInBody,   // headers promising the body, half of it, then close
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Behaviour behaviour = Behaviour::normal;
  bool gzipWhenAsked = false;  // gzip the body when the request accepts gzip
};

class LocalHttpService {
 public:
  using Handler = std::function<CannedResponse(const SeenRequest&)>;

  LocalHttpService(boost::asio::io_context& io, Handler handler);
  ~LocalHttpService();

  uint16_t port() const;
  const std::vector<SeenRequest>& requests() const;
  int connections() const;  // accepted so far
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// gzip of `data` (for tests of compressed bodies).
std::string gzipBytes(std::string_view data);

}  // namespace ferrowyn::testing
