/*
 * Turns the comma-separated port list into named service entries, then reduces those to bare port
 * numbers. Pieces that do not parse are dropped silently; order and duplicates are kept.
 */
#include "streams/tcp_services.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/text_util.h"

namespace ferrowyn {

namespace {

const char* wellKnownName(int64_t port) {
  switch (port) {
    case 21: return "ftp";
    case 22: return "ssh";
    case 3306: return "mysql";
    case 5432: return "postgresql";
    case 6379: return "redis";
    case 27017: return "mongodb";
    default: return nullptr;
  }
}

// A decimal integer with an optional sign; nothing for anything else,
// including values beyond the 64-bit range.
std::optional<int64_t> parseSigned(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is stripped here; "+-5" must not
  // then pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing characters, as in "80x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<msg::DeclaredService> buildTCPServices(std::string_view tcpPorts) {
  std::vector<msg::DeclaredService> services;
  std::string_view rest = tcpPorts;
  for (;;) {
    const size_t comma = rest.find(',');
    // Parsing sets no port range: "22,x,70000" gives ssh and tcp-70000.
    if (const auto port = parseSigned(trimSpace(rest.substr(0, comma)))) {
      const char* known = wellKnownName(*port);
      services.push_back({known ? std::string(known) : "tcp-" + std::to_string(*port), *port});
    }
    // Leave before the removal below: npos + 1 wraps to 0, which would parse the last piece
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return services;
}

std::vector<int64_t> declaredPorts(const std::vector<msg::DeclaredService>& services) {
  std::vector<int64_t> ports;
  for (const auto& s : services) ports.push_back(s.localPort);
  return ports;
}

}  // namespace ferrowyn
