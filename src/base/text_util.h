// Small text helpers shared by the HTTP, WebSocket and option code: ASCII
// case folding, HTTP tokens and canonical header names, white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowyn {

std::string toLowerASCII(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The text without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// An HTTP token (a method or a header name): one or more of the characters
// letters, digits and !#$%&'*+-.^_`|~.
bool isToken(std::string_view s);

// "content-type" becomes "Content-Type": the first letter and every letter
// after a hyphen upper case, the others lower case. A name that is not a
// token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Whether a header value or URL holds CR, LF or NUL, which would end the
// line it is written in.
bool hasLineBreakOrNul(std::string_view s);

// The request target for a "url" that the tunnel server asks the local
// service for. It may only add a path and query to the local address (and,
// with `allowFragment`, a fragment, which is dropped): anything that would
// change the host or port, and control characters or spaces, give nothing
// and set `error`. An empty target or one that begins with "?" gets a "/".
std::optional<std::string> localTarget(std::string_view url, bool allowFragment, std::string* error);

// "host:port", the host in square brackets when it holds a colon (an IPv6
// literal): "[::1]:8080".
std::string joinHostPort(std::string_view host, int64_t port);

// A host without the brackets of an IPv6 literal ("[::1]" gives "::1").
std::string unbracketHost(std::string_view host);

}  // namespace ferrowyn
