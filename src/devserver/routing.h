// The dev server's decisions that need no I/O: who may open the control
// channel, where a visitor's request goes, and how stream frames are cut.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ferrowyn::devserver {

// Whether the request target of a control-channel upgrade ("/ws?key=...")
// carries `key` in its query parameter "key", as sent or percent-decoded.
// The comparison takes the same time whatever the key's content.
bool controlKeyMatches(std::string_view target, std::string_view key);

// The path of a request target, without its query.
std::string_view targetPath(std::string_view target);

// Where a visitor's request goes.
struct VisitorRoute {
  enum class Kind { forward, redirect, notFound };
  Kind kind = Kind::notFound;
  std::string url;          // forward: the path and query for the client
  std::string routingMode;  // forward: "relay", "subdomain" or "http_port"
  std::string location;     // redirect: the new target
  int status = 0;           // redirect: 301 or 307
};

// On the visitor port: a Host naming a registered subdomain ("sub.localhost",
// any port) forwards the whole target; "/CODE" redirects to "/CODE/" (301);
// "/CODE/..." forwards what follows the code in relay mode. Any other target
// whose Referer (`referer`) is a page of this host under "/CODE/" is a URL
// that a page built without the prefix (from data no script hook saw): it
// redirects (307, so that methods and bodies survive) to the same target
// under the prefix. Anything else is not found. On a dedicated HTTP port
// (`dedicatedPort`) everything is forwarded whole.
VisitorRoute routeVisitor(std::string_view target, std::string_view host, std::string_view code,
                          const std::set<std::string>& subdomains, bool dedicatedPort,
                          std::string_view referer = {});

// The host name of a Host header, lower-cased, without port or brackets.
std::string hostName(std::string_view hostHeader);

// A subdomain prefix that can serve as one DNS label: 1 to 63 lowercase
// letters, digits and inner hyphens.
bool validSubdomain(std::string_view sub);

}  // namespace ferrowyn::devserver
