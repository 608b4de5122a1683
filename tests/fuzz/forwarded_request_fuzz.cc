// "request" and "ws_upgrade" messages made into what goes to the local
// service (no I/O): every input is read as both. Whatever the server sends,
// the request must stay with the local service and its head must hold
// nothing that ends a line.
#include <set>
#include <string>

#include "base/text_util.h"
#include "forwarding/local_request.h"
#include "fuzz_check.h"
#include "protocol/forwarded_headers.h"
#include "protocol/messages.h"

namespace ferrowyn::fuzz {
namespace {

constexpr std::string_view kLocalHost = "127.0.0.1";
constexpr int64_t kLocalPort = 8080;
constexpr std::string_view kHostPort = "127.0.0.1:8080";
constexpr std::string_view kPrefix = "/k3v9x2qa";

bool controlOrSpace(unsigned char c) { return c <= 0x20 || c == 0x7f; }

void checkTarget(const std::string& target) {
  require(target.starts_with('/'), "the target begins with /");
  for (unsigned char c : target) require(!controlOrSpace(c), "a control character or space in the target");
  require(target.find('#') == std::string::npos, "a fragment in the target");
}

void checkHeader(const std::string& name, const std::string& value) {
  require(isToken(name), "a header name that is not a token");
  require(canonicalHeaderName(name) == name, "a header name not in canonical form");
  require(!hasLineBreakOrNul(value), "CR, LF or NUL in a header value");
}

void checkRequest(const msg::Request& request) {
  const BuiltRequest built = buildRequest(request, std::string(kLocalHost), kLocalPort, "", kPrefix);
  if (!built.error.empty()) return;
  const LocalRequest& r = built.request;
  require(isToken(r.method), "a method that is not a token");
  checkTarget(r.target);
  require(r.host == kLocalHost && r.port == kLocalPort, "the request leaves the local service");
  std::set<std::string> seen;
  for (const auto& [name, value] : r.headers) {
    checkHeader(name, value);
    const std::string lower = toLowerASCII(name);
    require(lower != "host" && lower != "connection" && lower != "transfer-encoding", "a header the client sets itself");
    require(seen.insert(lower).second, "a header name twice");
  }
}

void checkUpgrade(const msg::WsUpgrade& upgrade) {
  for (const bool subprotocols : {false, true}) {
    const LocalHandshake h = localHandshake(upgrade, kHostPort, subprotocols);
    if (!h.error.empty()) return;
    checkTarget(h.target);
    require(h.host == kHostPort, "a Host other than the local address");
    for (const auto& [name, value] : h.headers) {
      checkHeader(name, value);
      // The offers go along as the client's own Sec-WebSocket-Protocol.
      const bool offers = subprotocols && name == "Sec-Websocket-Protocol";
      require(offers || !isHandshakeHeader(toLowerASCII(name)), "a header of the visitor's own handshake");
    }
    std::set<std::string> seen;
    for (const auto& p : h.subprotocols) require(isToken(p) && seen.insert(p).second, "offers are tokens, each once");
    require(subprotocols || h.subprotocols.empty(), "offers without the extension");
  }
}

// Origin and Referer on their own, against the visitor's Host of the message.
void checkOriginAndReferer(const msg::TextHeaders& headers) {
  const std::string visitorHost = visitorHostOf(headers);
  std::string origin, referer;
  for (const auto& [name, value] : headers) {
    if (name == "Origin") origin = value;
    if (name == "Referer") referer = value;
  }
  const std::string o = originForLocal(origin, visitorHost, "http://127.0.0.1:8080");
  require(o == origin || o == "http://127.0.0.1:8080", "an Origin neither kept nor the local one");
  const std::string r = refererForLocal(referer, visitorHost, "http://127.0.0.1:8080", "/k3v9x2qa");
  require(r == referer || r.starts_with("http://127.0.0.1:8080/"), "a Referer neither kept nor local");
}

// The input read as the given kind: its "type" (and, for a pass-through,
// "stream_id", which nothing here reads) replaced by members added at the
// end (of repeated members the last counts), behind a comma unless the
// object is empty.
template <typename Kind>
std::optional<Kind> readAs(std::string_view in, std::string_view members) {
  const size_t close = in.find_last_of('}');
  if (close == std::string_view::npos) return std::nullopt;
  for (const char* sep : {",", ""}) {
    const std::string text = std::string(in.substr(0, close)) + sep + std::string(members) + std::string(in.substr(close));
    if (auto m = msg::parseServerMessage(text); m && std::holds_alternative<Kind>(*m)) return std::get<Kind>(*m);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using namespace ferrowyn::fuzz;
  const std::string_view in = asText(data, size);
  if (const auto request = readAs<msg::Request>(in, R"("type":"request")")) {
    checkRequest(*request);
    checkOriginAndReferer(request->headers);
  }
  if (const auto upgrade = readAs<msg::WsUpgrade>(in, R"("stream_id":"s","type":"ws_upgrade")")) checkUpgrade(*upgrade);
  return 0;
}
