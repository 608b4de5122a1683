// What the system's TCP table says about connections to one port: the
// sockets that a program on this host (in this network namespace) still
// holds open towards it. A leak check that means the same on Linux, on
// Windows and under Wine, where a process's descriptors are Wine's own.
#pragma once

#include <cstdint>

namespace ferrowyn::testing {

struct HeldSockets {
  int established = 0;
  int closeWait = 0;  // the peer has closed; the holder has not
  int connecting = 0;
  int total() const { return established + closeWait + connecting; }
};

// The connecting, established and half-closed sockets, IPv4 and IPv6, whose
// remote port is `port`. Sockets their holder has closed (FIN_WAIT, LAST_ACK,
// TIME_WAIT) are not counted.
HeldSockets socketsHeldTowards(uint16_t port);

}  // namespace ferrowyn::testing
