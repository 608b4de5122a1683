// The declaration of TCP ports to the server (--tcp-ports): the service
// entries of "tcp_register".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace ferrowyn {

// One entry (port and name) per comma-separated piece of `tcpPorts`
// that parses as a decimal integer, in order; well-known ports get their
// service's name ("ssh"), the others "tcp-<port>". Prints nothing.
std::vector<msg::DeclaredService> buildTCPServices(std::string_view tcpPorts);

// The ports of those entries.
std::vector<int64_t> declaredPorts(const std::vector<msg::DeclaredService>& services);

}  // namespace ferrowyn
