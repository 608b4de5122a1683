// The settings of direct access: where address discovery looks, how the
// UPnP control point waits, and the limits of the direct-access proxy.
// The defaults are those of normal operation; tests point them elsewhere.
#pragma once

#include "direct/address_discovery.h"
#include "direct/p2p_proxy.h"
#include "direct/upnp.h"

namespace ferrowyn {

struct DirectAccessSettings {
  AddressDiscoverySettings discovery;
  UpnpSettings upnp;
  P2PProxySettings proxy;
};

}  // namespace ferrowyn
