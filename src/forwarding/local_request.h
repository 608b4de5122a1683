// A visitor's "request" made into the request for the local service: the
// checks of method, "url" and headers, and the Origin and Referer that the
// local service gets. No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/local_http_client.h"
#include "protocol/messages.h"

namespace ferrowyn {

// What the local service needs to know, or the reason the request cannot be
// built. The target always stays the local service: "url" may only add a
// path and query.
struct BuiltRequest {
  LocalRequest request;
  std::string error;
};

// `request` is the visitor's request, `body` its decoded body (taken out of
// it), `prefix` the tunnel prefix in relay mode (else empty).
BuiltRequest buildRequest(const msg::Request& request, const std::string& localHost, int64_t localPort,
                          std::string body, std::string_view prefix);

}  // namespace ferrowyn
