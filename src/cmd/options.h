// Command-line options of the client.
//
// The syntax and the messages follow Go's standard "flag" package exactly:
// -name and --name are the same option, values come as "-name=value" or as
// the next argument, switches take an optional "=bool", and parsing stops at
// the first non-option argument or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn {

// Raw values of every option, each name separately (short and long names are
// separate options; effectiveOptions() merges them).
struct Options {
  std::string k, key;
  int64_t p = 8080, port = 8080;
  std::string s, server;  // both default to OptionSettings::defaultServer
  std::string host = "localhost";
  int64_t p2pPort = 0;    // "p2p-port"
  bool noP2P = false;     // "no-p2p"
  std::string tcpPorts;   // "tcp-ports"
  bool httpPort = false;  // "http-port"
  std::string subdomain;
  bool tcpDefault = false;  // "tcp-default"
  bool daemon = false, stop = false;
};

// Build settings that appear in defaults and help texts.
struct OptionSettings {
  std::string defaultServer;  // e.g. "tunnel.example.net:6639"
  std::string tunnelDomain;   // e.g. "example.net"
};

enum class ParseStatus { ok, help, error };

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  Options options;
  std::string error;  // for ParseStatus::error: the one error line, no line break
};

// args are the arguments after the program name.
ParseResult parseOptions(const std::vector<std::string>& args, const OptionSettings& settings);

// The whole usage text, byte for byte (it goes to standard error).
std::string usageText(const OptionSettings& settings, std::string_view version);

// Values handed to the client.
struct EffectiveOptions {
  std::string key, server, localHost, tcpPorts, subdomain;
  int64_t localPort = 8080, p2pPort = 0;
  bool p2p = true, httpPortMode = false, tcpDefault = false;
};

// The environment variable that may hold the key, so that it need not
// appear in the process list; --key and -k take precedence over it.
inline constexpr const char* kKeyVariable = "FERROWYN_KEY";
// Where the local inspector listens ("127.0.0.1:4040"); unset: no inspector.
inline constexpr const char* kInspectVariable = "FERROWYN_INSPECT";

// `environmentKey`: the value of kKeyVariable, empty when unset.
EffectiveOptions effectiveOptions(const Options& o, const OptionSettings& settings,
                                  std::string_view environmentKey = {});

// Go's %q (strconv.Quote): double-quoted, with backslash escapes for quotes,
// backslashes, control bytes, invalid UTF-8 and non-printable characters.
std::string goQuote(std::string_view s);

}  // namespace ferrowyn
