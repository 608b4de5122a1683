#include "protocol/forwarded_headers.h"

#include <optional>

#include "base/text_util.h"

namespace ferrowyn {

ForwardedHeaders forwardedHeaders(const msg::TextHeaders& headers, const std::function<bool(std::string_view)>& skip) {
  ForwardedHeaders out;
  for (const auto& [name, v] : headers) {
    if (skip(toLowerASCII(name))) continue;
    if (!isToken(name)) {
      out.error = "invalid header field name \"" + name + "\"";
      return out;
    }
    if (hasLineBreakOrNul(v)) {
      out.error = "invalid header field value for \"" + name + "\"";
      return out;
    }
    out.byName[canonicalHeaderName(name)] = v;
  }
  return out;
}

bool isHandshakeHeader(std::string_view lowerName) {
  for (std::string_view h : {"host", "upgrade", "connection", "http2-settings", "sec-websocket-key",
                             "sec-websocket-version", "sec-websocket-protocol", "sec-websocket-extensions"})
    if (lowerName == h) return true;
  return false;
}

}  // namespace ferrowyn

namespace ferrowyn {

namespace {

struct UrlOrigin {
  std::string scheme;     // lower case
  std::string authority;  // as written
  std::string_view rest;  // from the first "/", "?" or "#" after the authority on
};

std::optional<UrlOrigin> splitOrigin(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlOrigin o;
  o.scheme = toLowerASCII(url.substr(0, colon));
  const std::string_view after = url.substr(colon + 3);
  const size_t end = after.find_first_of("/?#");
  o.authority = std::string(after.substr(0, end));
  o.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  if (o.authority.empty() || o.authority.find('@') != std::string::npos) return std::nullopt;
  return o;
}

// host[:port] in lower case, without the scheme's default port.
std::string normalAuthority(std::string_view authority, std::string_view scheme) {
  const bool secure = scheme == "https" || scheme == "wss";
  const std::string_view defaultPort = secure ? ":443" : ":80";
  if (authority.size() > defaultPort.size() && authority.ends_with(defaultPort))
    authority.remove_suffix(defaultPort.size());
  return toLowerASCII(authority);
}

bool fromVisitorsHost(const UrlOrigin& o, std::string_view visitorHost) {
  const bool web = o.scheme == "http" || o.scheme == "https";
  return web && !visitorHost.empty() &&
         normalAuthority(o.authority, o.scheme) == normalAuthority(visitorHost, o.scheme);
}

}  // namespace

std::string visitorHostOf(const msg::TextHeaders& headers) {
  for (const auto& [name, value] : headers)
    if (equalsIgnoreCase(name, "host")) return value;
  return "";
}

std::string originForLocal(std::string_view origin, std::string_view visitorHost, std::string_view localOrigin) {
  const auto o = splitOrigin(origin);
  if (!o || !o->rest.empty() || !fromVisitorsHost(*o, visitorHost)) return std::string(origin);
  return std::string(localOrigin);
}

std::string refererForLocal(std::string_view referer, std::string_view visitorHost, std::string_view localOrigin,
                            std::string_view prefix) {
  const auto o = splitOrigin(referer);
  if (!o || !fromVisitorsHost(*o, visitorHost)) return std::string(referer);
  std::string_view rest = o->rest;
  if (!prefix.empty() && rest.starts_with(prefix) &&
      (rest.size() == prefix.size() || rest[prefix.size()] == '/' || rest[prefix.size()] == '?'))
    rest.remove_prefix(prefix.size());
  std::string out(localOrigin);
  if (!rest.starts_with('/')) out += '/';
  out += rest;
  return out;
}

LocalHandshake localHandshake(std::string_view url, std::string_view host, const msg::TextHeaders& headers,
                              std::string_view localHostPort) {
  LocalHandshake h;
  const auto target = localTarget(url, /*allowFragment=*/false, &h.error);
  if (!target) return h;
  if (hasLineBreakOrNul(host)) {
    h.error = "invalid Host header";
    return h;
  }
  ForwardedHeaders forwarded = forwardedHeaders(headers, isHandshakeHeader);
  if (!forwarded.error.empty()) {
    h.error = std::move(forwarded.error);
    return h;
  }
  h.target = *target;
  h.host = host.empty() ? std::string(localHostPort) : std::string(host);
  h.headers = std::move(forwarded.byName);
  // With the local address as Host, an Origin from the tunnel's own pages
  // names that address too (see originForLocal).
  if (host.empty()) {
    if (auto origin = h.headers.find("Origin"); origin != h.headers.end())
      origin->second = originForLocal(origin->second, visitorHostOf(headers), "http://" + std::string(localHostPort));
  }
  return h;
}

}  // namespace ferrowyn
