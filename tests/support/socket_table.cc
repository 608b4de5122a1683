#include "support/socket_table.h"

#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <fstream>
#include <sstream>
#endif

namespace ferrowyn::testing {

namespace {

enum class State { connecting, established, closeWait, other };

void count(HeldSockets& held, State s) {
  switch (s) {
    case State::connecting: ++held.connecting; break;
    case State::established: ++held.established; break;
    case State::closeWait: ++held.closeWait; break;
    case State::other: break;
  }
}

#if defined(_WIN32)

State stateOf(DWORD s) {
  switch (s) {
    case MIB_TCP_STATE_SYN_SENT: return State::connecting;
    case MIB_TCP_STATE_ESTAB: return State::established;
    case MIB_TCP_STATE_CLOSE_WAIT: return State::closeWait;
    default: return State::other;
  }
}

// One of the tables of GetExtendedTcpTable; it may grow between the calls.
std::vector<char> table(ULONG family) {
  std::vector<char> buf(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) throw std::runtime_error("GetExtendedTcpTable: " + std::to_string(rc));
    buf.resize(size + 4096);
  }
  throw std::runtime_error("GetExtendedTcpTable: the table kept growing");
}

}  // namespace

HeldSockets socketsHeldTowards(uint16_t port) {
  HeldSockets held;
  const auto v4 = table(AF_INET);
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(t4->table[i].dwRemotePort)) == port) count(held, stateOf(t4->table[i].dwState));
  const auto v6 = table(AF_INET6);
  const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
  for (DWORD i = 0; i < t6->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(t6->table[i].dwRemotePort)) == port) count(held, stateOf(t6->table[i].dwState));
  return held;
}

#else

// /proc/net/tcp{,6}: "sl local_address rem_address st ...", the addresses as
// HEX:PORT (port in hexadecimal), the state as two hexadecimal digits.
State stateOf(int s) {
  switch (s) {
    case 0x02: return State::connecting;   // SYN_SENT
    case 0x01: return State::established;  // ESTABLISHED
    case 0x08: return State::closeWait;    // CLOSE_WAIT
    default: return State::other;
  }
}

void readTable(const char* path, uint16_t port, HeldSockets& held) {
  std::ifstream in(path);
  if (!in) return;  // no IPv6 here
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const auto colon = remote.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) count(held, stateOf(std::stoi(state, nullptr, 16)));
  }
}

}  // namespace

HeldSockets socketsHeldTowards(uint16_t port) {
  HeldSockets held;
  readTable("/proc/net/tcp", port, held);
  readTable("/proc/net/tcp6", port, held);
  return held;
}

#endif

}  // namespace ferrowyn::testing
