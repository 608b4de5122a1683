#include "devserver/options.h"

#include <cctype>
#include <charconv>
#include <random>
#include <string_view>

namespace ferrowyn::devserver {

namespace {

bool parseInteger(std::string_view text, int64_t low, int64_t high, int64_t& out) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

// The code is the first segment of visitors' paths: letters, digits, '-' and '_'.
bool validCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// A comma-separated list of protocol extensions; "" names none.
bool parseFeatures(std::string_view text, ServerFeatures& out) {
  ServerFeatures f;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (name == kHeaderListsFeature) f.headerLists = true;
    else if (name == kStreamedResponsesFeature) f.streamedResponses = true;
    else if (name == kFlowControlFeature) f.flowControl = true;
    else if (name == kStreamedRequestsFeature) f.streamedRequests = true;
    else if (name == kWsSubprotocolsFeature) f.wsSubprotocols = true;
    else return false;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;  // a trailing comma
  }
  out = f;
  return true;
}

ParseResult failure(std::string text) {
  ParseResult r;
  r.status = ParseStatus::error;
  r.error = std::move(text);
  return r;
}

}  // namespace

ParseResult parseDevOptions(const std::vector<std::string>& args) {
  ParseResult r;
  DevOptions& o = r.options;
  bool haveKey = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help") {
      r.status = ParseStatus::help;
      return r;
    }
    if (!name.starts_with("--")) return failure("unexpected argument \"" + name + "\"");
    std::string value;
    bool inlineValue = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    static const char* const known[] = {"--key", "--listen", "--port", "--http-port", "--code", "--tcp-port-base",
                                        "--ping-interval", "--answer-limit", "--visitor-queue-limit",
                                        "--visitor-stall-limit", "--features"};
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    if (!isKnown) return failure("unknown option " + name);
    if (!inlineValue) {
      if (i + 1 >= args.size()) return failure("option " + name + " needs a value");
      value = args[++i];
    }

    int64_t n = 0;
    if (name == "--key") {
      if (value.empty()) return failure("--key must not be empty");
      o.key = value;
      haveKey = true;
    } else if (name == "--listen") {
      if (value.empty()) return failure("--listen must not be empty");
      o.listen = value;
    } else if (name == "--code") {
      if (!validCode(value)) return failure("--code must be 1 to 64 letters, digits, '-' or '_'");
      o.code = value;
    } else if (name == "--ping-interval") {
      if (!parseInteger(value, 1, 86400, n)) return failure("--ping-interval must be a number of seconds from 1 to 86400");
      o.pingInterval = n;
    } else if (name == "--answer-limit") {
      if (!parseInteger(value, 1, 86400, n)) return failure("--answer-limit must be a number of seconds from 1 to 86400");
      o.answerLimit = n;
    } else if (name == "--visitor-queue-limit") {
      if (!parseInteger(value, 65536, int64_t{1} << 30, n))
        return failure("--visitor-queue-limit must be a number of bytes from 65536 to 1073741824");
      o.visitorQueueLimit = static_cast<uint64_t>(n);
    } else if (name == "--visitor-stall-limit") {
      if (!parseInteger(value, 1, 86400, n))
        return failure("--visitor-stall-limit must be a number of seconds from 1 to 86400");
      o.visitorStallLimit = n;
    } else if (name == "--features") {
      if (!parseFeatures(value, o.features))
        return failure("--features must list header_lists, streamed_responses, flow_control, streamed_requests "
                       "or ws_subprotocols, separated by commas");
    } else {
      if (!parseInteger(value, 0, 65535, n)) return failure(name + " must be a port number from 0 to 65535");
      const auto port = static_cast<uint16_t>(n);
      if (name == "--port") o.port = port;
      else if (name == "--http-port") o.httpPort = port;
      else o.tcpPortBase = port;
    }
  }
  if (!haveKey) return failure("--key is required");
  return r;
}

std::string devUsage() {
  return R"(Usage: ferrowyn-devserver --key KEY [--listen ADDR] [--port N] [--http-port N]
                          [--code CODE] [--tcp-port-base N] [--ping-interval SECONDS]
                          [--answer-limit SECONDS] [--visitor-queue-limit BYTES]
                          [--visitor-stall-limit SECONDS] [--features LIST]

A small tunnel server for running ferrowyn-client on one machine. It takes one
client at a time on ws://ADDR:PORT/ws?key=KEY and serves visitors on
http://ADDR:HTTPPORT/CODE/: requests and WebSocket upgrades under that prefix
go to the client in relay mode, /CODE redirects to /CODE/, anything else is
404. Its simple choices: declared TCP service i (in the client's order) gets
the public port --tcp-port-base + i, or any free port when the base is 0; a
dedicated HTTP port is any free port, and its requests go to the client whole;
a subdomain SUB is served as SUB.localhost on the visitor port (browsers
resolve *.localhost to this machine). A request outside the tunnel prefix
whose Referer is a page of the same host under it (a URL a page built without
the prefix) is redirected with 307 to the same target under the prefix. A
WebSocket upgrade goes to the client with an empty "host", so that the local
service sees the same Host for a page's WebSockets as for the page; the
visitor gets its 101 once the client has opened the local WebSocket
("tcp_opened"), and 502 when the client could not ("tcp_close"). The
welcome announces the protocol extensions header_lists, streamed_responses,
flow_control, streamed_requests and ws_subprotocols (--features names
fewer). With ws_subprotocols the visitor's 101 carries the subprotocol that
"tcp_opened" names ("subprotocol"), or none; a choice that the visitor did
not offer gets the visitor 502 and the client "tcp_close". With a client
that takes flow_control ("use_features" after the welcome), every stream and
request opened from then on moves under credit: a TCP visitor is read only
as far as the client's window allows, a WebSocket visitor's message waits
for room, and what the client sends is credited as the visitor takes it
(its "blocked" widens the window while no more than a quarter of the window
waits for the visitor).
With streamed_requests too, a request body longer than 65536 bytes or of
unknown length goes to the client as it arrives ("request_start", then
stream frames of a stream id of its own under credit, then "request_end"),
with no limit of size; any other body may be at most 64 MiB. Every listener
binds ADDR only, and the public ports close when the client's channel ends.

When a client connects with the key while another one holds the tunnel, the
server pings the current client at once. If it answers within 2 s, it keeps
the tunnel and the newcomer's channel is closed with code 4010 (the tunnel
is occupied; the client then waits 30 to 40 s before it tries again). If it
does not, it is closed with code 4009 (replaced) and the newcomer takes
over, so a restarted client soon replaces its own dead connection.
Newcomers that arrive while such a check runs get 4010 at once. So two
live clients with one key never take the tunnel from each other.

What the client sends for a visitor waits in that visitor's own queue, and
the visitor's own task writes it, so a visitor that reads slowly or not at
all holds up nothing else: the channel goes on carrying every other request
and stream. A visitor whose queue would pass --visitor-queue-limit, or that
takes nothing of a write for --visitor-stall-limit, is closed alone: a TCP
visitor's connection closes and the client gets "tcp_close" for its
stream; a WebSocket visitor is closed (code 1008 when its queue is full)
and the client gets "tcp_close"; the visitor of a chunked answer has its
connection closed (the body ends short), and a streamed answer's client
gets "request_cancel". Under credit a visitor's queue may hold at least
32 MiB, twice the largest window, so that a client that keeps to its credit
never fills it.

Options:
  --key KEY                key that the client must present (required)
  --listen ADDR            address of every listener (default 127.0.0.1)
  --port N                 control port (default 6639; 0: any free port)
  --http-port N            visitor HTTP port (default 8000; 0: any free port)
  --code CODE              tunnel code (default: 8 random lowercase letters and digits)
  --tcp-port-base N        public port of the first TCP service (default 0: any free port)
  --ping-interval SECONDS  WebSocket ping interval (default 30)
  --answer-limit SECONDS   time the client has for each message of an answer
                           (default 120); then the visitor gets 504, or a
                           connection closed halfway through the body
  --visitor-queue-limit BYTES
                           bytes that may wait for one visitor (default
                           16777216, 16 MiB); one message larger than that
                           passes while nothing else waits
  --visitor-stall-limit SECONDS
                           time a write to a visitor may take nothing
                           (default 60)
  --features LIST          the protocol extensions to announce, separated by
                           commas (default: header_lists,streamed_responses,
                           flow_control,streamed_requests,ws_subprotocols;
                           "": none)
  -h, --help               show this text

Output: one line per event ("control ws://...", "visitors http://...",
"client connected ADDR", "client disconnected", "tcp LOCALPORT ADDR:PORT",
"http-port ADDR:PORT", "subdomain NAME", "use_features: NAMES" (the
extensions the client takes, or "none"), "refused a control connection
from ADDR: the tunnel is occupied", "replacing the client: no answer to a
ping within 2 s", "closed STREAM: its visitor fell more than N bytes
behind", "closed STREAM: its visitor took nothing for N s", where STREAM is
"TCP stream ID", "WebSocket ID" or "the answer to request ID", and "closed
WebSocket ID: the client chose subprotocol "P", which its visitor did not
offer").
Signals: SIGUSR1 closes the client's channel with code 1001 (the client
reconnects by itself); SIGINT and SIGTERM stop the server.
)";
}

std::string randomTunnelCode() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string code;
  for (int i = 0; i < 8; ++i) code += alphabet[pick(rd)];
  return code;
}

}  // namespace ferrowyn::devserver
