// What one connection of the control channel learnt from its server and
// registered with it: the welcome's announcements (tunnel code, public
// address, protocol extensions) and the answers to the registrations that
// followed. A Session belongs to its Channel and ends with it, so the next
// connection starts from nothing: a server may announce other extensions, or
// assign other ports, after a reconnection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/one_shot.h"
#include "protocol/messages.h"
#include "protocol/server_features.h"

namespace ferrowyn {

struct Session {
  // The welcome ("connected"); empty before it.
  std::string tunnelCode;
  std::string publicURL;
  std::string publicIP;     // "client_ip": this client's address as the server sees it
  ServerFeatures features;  // what the server announced

  // Registrations made on this connection, as the server answered them.
  std::shared_ptr<OneShot> subdomainReady;  // fires once the subdomain is confirmed
  std::optional<msg::SubdomainRegistered> subdomain;
  std::optional<msg::HttpPortRegistered> httpPort;  // a successful one only
  std::vector<msg::RegisteredService> tcpServices;
};

}  // namespace ferrowyn
