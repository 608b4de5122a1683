#include "channel/ws_url.h"

namespace ferrowyn {

std::string buildWebSocketURL(std::string_view server, std::string_view key) {
  std::string url(server);
  // A server address that names no scheme gets "http://". Only the schemes
  // themselves count as one: a host that merely begins with "http"
  // ("httpbin.example:80") is a host, not a scheme.
  if (!url.starts_with("http://") && !url.starts_with("https://")) url.insert(0, "http://");
  // The first occurrence, wherever it is: "HTTP://h" became "http://HTTP://h"
  // above and now reads "ws://HTTP://h".
  url.replace(url.find("http"), 4, "ws");
  url += "/ws?key=";
  url += key;
  return url;
}

std::optional<WsEndpoint> parseWsURL(std::string_view url, std::string* error) {
  WsEndpoint ep;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    ep.tls = true;
    url.remove_prefix(6);
  } else {
    *error = "bad scheme";
    return std::nullopt;
  }
  const size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    *error = "user information is not supported";
    return std::nullopt;
  }
  ep.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *error = "missing ']' in host";
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "invalid port";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      *error = "invalid port \":" + std::string(port) + "\" after host";
      return std::nullopt;
    }
  }
  if (host.empty()) {
    *error = "missing host";
    return std::nullopt;
  }
  ep.host = std::string(host);
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  if (rest.starts_with("#")) rest = {};
  // (Built by hand: g++ 12 warns falsely (-Wrestrict) at -O3 on "/" + rest.)
  ep.target.reserve(rest.size() + 1);
  if (!rest.starts_with("/")) ep.target.push_back('/');
  ep.target.append(rest.data(), rest.size());
  return ep;
}

std::string maskKey(std::string_view key) {
  if (key.size() > 8) return std::string(key.substr(0, 4)) + "...";
  return "***";
}

}  // namespace ferrowyn
