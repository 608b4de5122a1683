/*
 * Turns a visitor's message into a request for the local service, checking method, target, port
 * and headers in that order. The first check that fails fills in the error and returns at once, so
 * the request may be half filled and callers must test the error first.
 */
#include "forwarding/local_request.h"

#include "base/text_util.h"
#include "protocol/forwarded_headers.h"

namespace ferrowyn {

BuiltRequest buildRequest(const msg::Request& request, const std::string& localHost, int64_t localPort,
                          std::string body, std::string_view prefix) {
  BuiltRequest b;
  LocalRequest& r = b.request;
  r.method = request.method;
  if (r.method.empty()) r.method = "GET";
  if (!isToken(r.method)) {
    b.error = "invalid method \"" + r.method + "\"";
    return b;
  }
  auto target = localTarget(request.url, /*allowFragment=*/true, &b.error);
  if (!target) return b;
  r.target = std::move(*target);
  r.host = unbracketHost(localHost);
  // Checked while still 64 bits wide: cast first, 65537 would become port 1.
  if (localPort < 1 || localPort > 65535) {
    b.error = "invalid port " + std::to_string(localPort);
    return b;
  }
  r.port = static_cast<uint16_t>(localPort);

  const ForwardedHeaders headers = forwardedHeaders(request.headers, [](std::string_view lower) {
    return lower == "host" || lower == "connection" || lower == "transfer-encoding";
  });
  if (!headers.error.empty()) {
    b.error = headers.error;
    return b;
  }
  // Sent from the tunnel's own pages, Origin and Referer name the address
  // the local service is reached at, like its Host.
  const std::string visitorHost = visitorHostOf(request.headers);
  const std::string localOrigin = "http://" + joinHostPort(r.host, r.port);
  // Each pair is taken by value, so the two values can be replaced although `headers` is const.
  for (auto [name, value] : headers.byName) {
    if (name == "Origin") value = originForLocal(value, visitorHost, localOrigin);
    if (name == "Referer") value = refererForLocal(value, visitorHost, localOrigin, prefix);
    r.headers.push_back({name, std::move(value)});
  }
  r.body = std::move(body);
  return b;
}

}  // namespace ferrowyn
