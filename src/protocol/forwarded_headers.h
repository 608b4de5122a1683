// The visitor's request headers that the server sends with "request" and
// "ws_upgrade" (an object from name to text), made safe to write into a
// request head for the local service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace ferrowyn {

struct ForwardedHeaders {
  std::map<std::string, std::string> byName;  // canonical name to value; a later entry replaces an earlier one
  std::string error;                          // why the headers cannot be sent; empty when they can
};

// Entries whose lower-case name `skip` accepts are skipped. A name that is not an HTTP token, or a value
// holding CR, LF or NUL (which would end its line and start another), makes
// the whole set unusable: `error` says which.
ForwardedHeaders forwardedHeaders(const msg::TextHeaders& headers,
                                  const std::function<bool(std::string_view lowerName)>& skip);

// Headers of a visitor's WebSocket upgrade that belong to its own handshake
// with the tunnel server, never to the client's with the local service.
bool isHandshakeHeader(std::string_view lowerName);

// The client's opening handshake with the local service for a
// "ws_upgrade": the target may only add a path and query to the local
// address; Host is the local address `localHostPort` (the local service's
// "host:port"), as for its HTTP requests, whatever "host" says; the
// visitor's headers go along without those of its own handshake, and an
// Origin from the tunnel's own pages names the local address too. With
// `subprotocols` (the ws_subprotocols extension) the visitor's offers go
// along in their order as the handshake's Sec-WebSocket-Protocol.
struct LocalHandshake {
  std::string target;                          // path and query, "/" at least
  std::string host;                            // the Host header
  std::map<std::string, std::string> headers;  // by canonical name
  std::vector<std::string> subprotocols;       // offered to the local service, in order
  std::string error;                           // why there is no handshake; empty when there is
};
LocalHandshake localHandshake(const msg::WsUpgrade& upgrade, std::string_view localHostPort, bool subprotocols);

// The subprotocols offered in the values of Sec-WebSocket-Protocol: the
// comma-separated tokens of each value, in order, each once; empty entries
// and entries that are not tokens are left out.
std::vector<std::string> subprotocolOffers(const std::vector<std::string_view>& values);
// The same for a "ws_upgrade": its "Sec-WebSocket-Protocol" members of
// "headers" (any letter case), texts and lists, in the order of their names.
std::vector<std::string> subprotocolOffers(const msg::WsUpgrade& upgrade);

// The subprotocol that a WebSocket server chose, from the values of its
// answer's Sec-WebSocket-Protocol fields ("" for none), or why a browser
// that offered `offers` would refuse the answer: more than one value, or
// one that was not offered.
struct SubprotocolChoice {
  std::string chosen;
  std::string error;  // empty when the choice is sound
};
SubprotocolChoice subprotocolChoice(const std::vector<std::string_view>& values,
                                    const std::vector<std::string>& offers);

}  // namespace ferrowyn

namespace ferrowyn {

// A browser on the tunnel's pages sends the tunnel's address as Origin and
// Referer, while the local service sees its own address as Host: an
// application that compares the two (a common defence against cross-site
// requests) would refuse every form and fetch. When the authority of
// `origin` is the visitor's Host (`visitorHost`; default ports aside,
// letter case ignored) the local service gets `localOrigin` ("http://" and
// its own host and port) instead; an Origin of any other site, "null", or
// one that is not a URL passes unchanged.
// The value of the "Host" member (any letter case) of a visitor's headers,
// or empty.
std::string visitorHostOf(const msg::TextHeaders& headers);

std::string originForLocal(std::string_view origin, std::string_view visitorHost, std::string_view localOrigin);

// The same for a Referer: its origin part is replaced, its path and query
// kept, with `prefix` (the tunnel prefix in relay mode, else empty) taken
// off the front of the path.
std::string refererForLocal(std::string_view referer, std::string_view visitorHost, std::string_view localOrigin,
                            std::string_view prefix);

}  // namespace ferrowyn
