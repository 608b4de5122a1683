// What the tests of direct access share: welcomes of the test tunnel server,
// a TunnelClient with direct access on, and the skip for machines without
// network namespaces.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "support/client_harness.h"
#include "support/netns.h"

namespace ferrowyn::testing {

inline constexpr const char* kWelcomeNoIP =
    R"({"type":"connected","public_url":"http://t.example/abc","tunnel_code":"abc"})";
inline constexpr const char* kWelcome =
    R"({"type":"connected","public_url":"http://t.example/abc","tunnel_code":"abc","client_ip":"203.0.113.7"})";

inline std::shared_ptr<TunnelClient> directClient(Harness& h, int64_t localPort, int64_t p2pPort) {
  auto c = NewTunnelClient(h.io.get_executor(), TunnelClientOptions{.Server = h.server.address(),
                                                                    .Key = "k-secret-0123",
                                                                    .LocalPort = localPort,
                                                                    .LocalHost = "127.0.0.1",
                                                                    .P2P = true,
                                                                    .P2PPort = p2pPort,
                                                                    .print = h.out.printer()});
  c->timing.backoffBase = std::chrono::milliseconds(10);
  c->timing.backoffJitterMs = 1;
  return c;
}

// File descriptors this process holds.
inline int openFileDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace ferrowyn::testing

#define SKIP_WITHOUT_NAMESPACES()                                                          \
  do {                                                                                     \
    if (const std::string why = ::ferrowyn::testing::NetLab::unavailableReason(); !why.empty()) \
      GTEST_SKIP() << "network namespaces unavailable: " << why;                           \
  } while (0)
