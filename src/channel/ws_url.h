// The address of the control channel, and keeping the key out of output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrowyn {

// The control channel's URL for a server address ("host:port", or with an
// http:// or https:// scheme): "http://" is put in front unless the address
// begins with one of those schemes (case-sensitive, so "HTTP://h" gets one
// too), the first "http" becomes "ws", and
// "/ws?key=" and the key follow, unescaped.
std::string buildWebSocketURL(std::string_view server, std::string_view key);

// A ws:// or wss:// URL taken apart for dialling.
struct WsEndpoint {
  bool tls = false;
  std::string host;        // without brackets for an IPv6 literal
  std::string port;        // "80" or "443" when the URL names none
  std::string hostHeader;  // the authority as written in the URL
  std::string target;      // path and query, "/" at least
};

// Takes the URL apart; on failure returns nothing and sets `error`.
std::optional<WsEndpoint> parseWsURL(std::string_view url, std::string* error);

// The key as the banner shows it: the first 4 bytes and "..." when it is
// longer than 8 bytes, otherwise "***". The whole key is never printed.
std::string maskKey(std::string_view key);

}  // namespace ferrowyn
