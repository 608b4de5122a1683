// Small text helpers shared by the HTTP, WebSocket and option code: ASCII
// case folding, HTTP tokens and canonical header names, white space.
#pragma once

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

}  // namespace ferrowyn
