#include "protocol/forwarded_headers.h"

#include <algorithm>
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

std::vector<std::string> subprotocolOffers(const std::vector<std::string_view>& values) {
  std::vector<std::string> offers;
  for (std::string_view value : values) {
    while (true) {
      const size_t comma = value.find(',');
      const std::string_view entry = trimSpace(value.substr(0, comma));
      if (isToken(entry) && std::find(offers.begin(), offers.end(), entry) == offers.end())
        offers.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return offers;
}

std::vector<std::string> subprotocolOffers(const msg::WsUpgrade& upgrade) {
  // Texts and lists by name, as "headers" holds them (a name is one or the other).
  std::vector<std::pair<std::string_view, std::string_view>> values;
  for (const auto& [name, value] : upgrade.headers)
    if (equalsIgnoreCase(name, "sec-websocket-protocol")) values.emplace_back(name, value);
  for (const auto& [name, list] : upgrade.headerLists)
    if (equalsIgnoreCase(name, "sec-websocket-protocol"))
      for (const auto& value : list) values.emplace_back(name, value);
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> texts;
  texts.reserve(values.size());
  for (const auto& [name, value] : values) texts.push_back(value);
  return subprotocolOffers(texts);
}

SubprotocolChoice subprotocolChoice(const std::vector<std::string_view>& values,
                                    const std::vector<std::string>& offers) {
  SubprotocolChoice c;
  if (values.empty()) return c;
  std::string all;
  for (const std::string_view v : values) {
    if (!all.empty()) all += ", ";
    all += trimSpace(v);
  }
  if (values.size() > 1 || all.find(',') != std::string::npos) {
    c.error = "the local service chose more than one subprotocol (\"" + all + "\")";
    return c;
  }
  if (std::find(offers.begin(), offers.end(), all) == offers.end()) {
    c.error = "the local service chose subprotocol \"" + all + "\", which the visitor did not offer";
    return c;
  }
  c.chosen = std::move(all);
  return c;
}

LocalHandshake localHandshake(const msg::WsUpgrade& upgrade, std::string_view localHostPort, bool subprotocols) {
  LocalHandshake h;
  const auto target = localTarget(upgrade.url, /*allowFragment=*/false, &h.error);
  if (!target) return h;
  ForwardedHeaders forwarded = forwardedHeaders(upgrade.headers, isHandshakeHeader);
  if (!forwarded.error.empty()) {
    h.error = std::move(forwarded.error);
    return h;
  }
  h.target = *target;
  // One Host for one application: the page's requests reach the local
  // service with its own address as Host, and so does the page's WebSocket
  // (an application that names its login cookie after the Host, or keeps a
  // list of allowed hosts, would otherwise refuse a visitor it has just
  // logged in).
  h.host = std::string(localHostPort);
  h.headers = std::move(forwarded.byName);
  // With the local address as Host, an Origin from the tunnel's own pages
  // names that address too (see originForLocal). The visitor's Host is
  // among its headers; "host" stands for it where they have none.
  if (auto origin = h.headers.find("Origin"); origin != h.headers.end()) {
    std::string visitorHost = visitorHostOf(upgrade.headers);
    if (visitorHost.empty()) visitorHost = upgrade.host;
    origin->second = originForLocal(origin->second, visitorHost, "http://" + std::string(localHostPort));
  }
  if (subprotocols) {
    h.subprotocols = subprotocolOffers(upgrade);
    std::string offered;
    for (const auto& p : h.subprotocols) offered += (offered.empty() ? "" : ", ") + p;
    if (!offered.empty()) h.headers[canonicalHeaderName("sec-websocket-protocol")] = std::move(offered);
  }
  return h;
}

}  // namespace ferrowyn
