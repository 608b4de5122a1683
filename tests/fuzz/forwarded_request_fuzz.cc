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

void checkRequest(const Message& msg) {
  const BuiltRequest built = buildRequest(msg, std::string(kLocalHost), kLocalPort, "", kPrefix);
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

void checkUpgrade(const Message& msg) {
  const LocalHandshake h =
      localHandshake(textMember(msg, "url"), textMember(msg, "host"), findMember(msg, "headers"), kHostPort);
  if (!h.error.empty()) return;
  checkTarget(h.target);
  require(!h.host.empty() && !hasLineBreakOrNul(h.host), "an empty Host or one that ends its line");
  for (const auto& [name, value] : h.headers) {
    checkHeader(name, value);
    require(!isHandshakeHeader(toLowerASCII(name)), "a header of the visitor's own handshake");
  }
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  const auto msg = decodeMessage(fuzz::asText(data, size));
  if (!msg) return 0;
  fuzz::checkRequest(*msg);
  fuzz::checkUpgrade(*msg);
  // Origin and Referer on their own, against the visitor's Host of the message.
  const std::string visitorHost = visitorHostOf(findMember(*msg, "headers"));
  const std::string origin = textMember(*msg, "origin"), referer = textMember(*msg, "referer");
  const std::string o = originForLocal(origin, visitorHost, "http://127.0.0.1:8080");
  fuzz::require(o == origin || o == "http://127.0.0.1:8080", "an Origin neither kept nor the local one");
  const std::string r = refererForLocal(referer, visitorHost, "http://127.0.0.1:8080", "/k3v9x2qa");
  fuzz::require(r == referer || r.starts_with("http://127.0.0.1:8080/"), "a Referer neither kept nor local");
  return 0;
}
