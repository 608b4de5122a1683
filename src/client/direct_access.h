// The settings of direct access: where address discovery looks, how the
// UPnP control point waits, and the limits of the direct-access proxy.
// The defaults are those of normal operation; tests point them elsewhere.
#pragma once

#include "client/address_discovery.h"
#include "client/p2p_proxy.h"
#include "client/upnp.h"

namespace ferrowyn {

struct DirectAccessSettings {
  AddressDiscoverySettings discovery;
  UpnpSettings upnp;
  P2PProxySettings proxy;
};

}  // namespace ferrowyn
