// The command line: the option parser, the values handed to the client, and
// what the client makes of --server and --tcp-ports. Arguments are the
// input's pieces between NUL bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "channel/ws_url.h"
#include "cmd/options.h"
#include "fuzz_check.h"
#include "streams/tcp_services.h"

namespace ferrowyn::fuzz {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The reading of Go's %q (strconv.Unquote) for what goQuote writes; nothing
// printed there may be a raw control byte.
std::string unquote(std::string_view q) {
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "goQuote is not in double quotes");
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i++];
    require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"', "goQuote left a control byte or quote");
    if (c != '\\') {
      out += c;
      continue;
    }
    require(i < q.size(), "goQuote ends in a backslash");
    const char e = q[i++];
    int digits = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: require(false, "goQuote wrote an unknown escape");
    }
    if (digits == 0) continue;
    require(i + digits <= q.size(), "goQuote cut an escape short");
    uint32_t v = 0;
    for (int d = 0; d < digits; ++d) {
      const int h = hexValue(q[i++]);
      require(h >= 0, "goQuote wrote a bad hex digit");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (e == 'x')
      out += static_cast<char>(v);
    else
      appendUTF8(out, v);
  }
  return out;
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const std::string_view in = fuzz::asText(data, size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= in.size() && args.size() < 32;) {
    const size_t end = std::min(in.find('\0', start), in.size());
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& a : args) require(fuzz::unquote(goQuote(a)) == a, "goQuote does not read back");

  const OptionSettings settings{"tunnel.example.net:6639", "example.net"};
  const ParseResult parsed = parseOptions(args, settings);
  if (parsed.status == ParseStatus::error) require(!parsed.error.empty(), "an option error without a message");
  if (parsed.status != ParseStatus::ok) return 0;
  const EffectiveOptions e = effectiveOptions(parsed.options, settings);
  require(e.key == parsed.options.key || e.key == parsed.options.k, "a key from nowhere");

  const std::string url = buildWebSocketURL(e.server, e.key);
  require(url.starts_with("ws://") || url.starts_with("wss://"), "a control channel URL that is not ws or wss");
  std::string why;
  if (const auto ep = parseWsURL(url, &why)) {
    require(!ep->host.empty() && !ep->port.empty() && ep->target.starts_with('/'), "a control channel endpoint part");
    for (char c : ep->port) require(c >= '0' && c <= '9', "a port that is not decimal");
  } else {
    require(!why.empty(), "a refused URL without a reason");
    // What a refusal shows (the URL is shown built with "***" in the key's
    // place) owes nothing to the key: the same with any other key. (Looking
    // for the key's text in the message instead finds keys that merely
    // spell a piece of the message.)
    std::string whyOtherKey;
    parseWsURL(buildWebSocketURL(e.server, "***"), &whyOtherKey);
    require(why == whyOtherKey, "the key in a refusal");
  }
  (void)maskKey(e.key);
  const auto services = buildTCPServices(e.tcpPorts);
  require(declaredPorts(services).size() == services.size(), "declared ports");
  return 0;
}
