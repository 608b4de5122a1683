// The visitor's request headers that the server sends with "request" and
// "ws_upgrade" (an object from name to text), made safe to write into a
// request head for the local service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "protocol/json_message.h"

namespace ferrowyn {

struct ForwardedHeaders {
  std::map<std::string, std::string> byName;  // canonical name to value; a later entry replaces an earlier one
  std::string error;                          // why the headers cannot be sent; empty when they can
};

// Entries whose value is not a text are skipped, as are those whose
// lower-case name `skip` accepts. A name that is not an HTTP token, or a value
// holding CR, LF or NUL (which would end its line and start another), makes
// the whole set unusable: `error` says which.
ForwardedHeaders forwardedHeaders(const Message* headers, const std::function<bool(std::string_view lowerName)>& skip);

}  // namespace ferrowyn
