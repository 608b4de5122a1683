// The waits between connections of the control channel, as pure arithmetic so
// that they can be checked without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace ferrowyn {

using std::chrono::milliseconds;

// Time limits of the control channel. The defaults are the product's values;
// tests shorten them.
struct Timing {
  milliseconds handshakeTimeout{10'000};  // TCP connect, TLS and upgrade together
  milliseconds readDeadline{120'000};     // renewed by every message, ping and pong
  milliseconds closeGrace{1'000};         // how long Close waits for the server's close reply
  milliseconds backoffBase{1'000};        // doubled per failed attempt ...
  milliseconds backoffCap{30'000};        // ... up to this
  int64_t backoffJitterMs = 3'000;        // plus [0, this) ms
  milliseconds occupiedBase{30'000};      // wait after the server reports the tunnel occupied
  int64_t occupiedJitterMs = 10'000;      // plus [0, this) ms
  milliseconds subdomainWait{10'000};     // TCP ports wait this long for the subdomain's confirmation
};

// The wait before reconnection attempt `attempt` (0 for the first wait after a
// successful handshake): base * 2^attempt, at most the cap, plus `jitterMs`.
milliseconds backoffDelay(int64_t attempt, int64_t jitterMs, const Timing& t);

// The wait after the server closed with "occupied", plus `jitterMs`.
milliseconds occupiedDelay(int64_t jitterMs, const Timing& t);

}  // namespace ferrowyn
