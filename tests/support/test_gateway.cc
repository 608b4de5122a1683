/*
 * Plays a UPnP gateway over real sockets on the caller's io_context and notes what clients send.
 * One coroutine answers SSDP datagrams with the location of the description, another accepts TCP
 * connections and starts a coroutine for each; that one reads a single request, notes it, lets
 * respond() send the answer in the configured manner and then waits for the peer to close. Setters
 * and getters work directly on the state these coroutines use, with no lock, so the io_context and
 * the test calls must share one thread. Destruction closes the sockets, which ends the coroutines.
 */
#include "support/test_gateway.h"

#include <pugixml.hpp>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <iterator>
#include <optional>
#include <sstream>

namespace ferrowyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using asio::as_tuple;
using asio::use_awaitable;

std::string SoapCall::action() const {
  std::string a = soapAction;
  // The cut at '#' also drops the opening quote, so a quoted "urn:a:service:b:1#AddPortMapping"
  // gives AddPortMapping. Without a '#' the opening quote stays and just the closing one goes.
  const size_t hash = a.find('#');
  if (hash != std::string::npos) a = a.substr(hash + 1);
  if (!a.empty() && a.back() == '"') a.pop_back();
  return a;
}

std::string SoapCall::service() const {
  std::string a = soapAction;
  if (!a.empty() && a.front() == '"') a.erase(0, 1);
  // Without a '#', find gives npos and substr returns the rest of the header, closing quote
  // included.
  return a.substr(0, a.find('#'));
}

std::string SoapCall::argument(const std::string& name) const {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "<not well-formed>";
  // Takes the first element of that name at any depth. The name becomes part of the XPath
  // expression, so it has to be a plain element name. An empty element gives an empty string,
  // which keeps it apart from a missing one.
  const auto node = doc.select_node(("//" + name).c_str()).node();
  return node ? node.text().get() : "<absent>";
}

std::string TestGateway::defaultDescription() {
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>
  <deviceList>
   <device>
    <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><controlURL>/ctl/CmnIfCfg</controlURL></service></serviceList>
    <deviceList>
     <device>
      <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
      <serviceList>
       <service>
        <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
        <controlURL>/ctl/IPConn</controlURL>
       </service>
      </serviceList>
     </device>
    </deviceList>
   </device>
  </deviceList>
 </device>
</root>)";
}

namespace {

// Goes through the input once, character by character, so the ampersands it writes itself are not
// escaped again.
std::string escapeXML(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Serialises the whole answer into one string, so that respond() can send it at once or byte by
// byte without knowing about HTTP.
std::string httpAnswer(int status, std::string body) {
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::server, "test-gateway UPnP/1.1");
  if (!body.empty()) res.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
  res.body() = std::move(body);
  // Announces the close, since serve() reads one request per connection.
  res.keep_alive(false);
  // Derives Content-Length from the body, so the body has to be in place before.
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

// The text goes in unescaped; the callers pass fixed phrases without markup. The HTTP status is
// chosen separately, in httpAnswer().
std::string upnpFault(int code, const std::string& text) {
  return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                  "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                  std::to_string(code) + "</errorCode><errorDescription>" + text +
                  "</errorDescription></UPnPError></detail></s:Fault>");
}

std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + escapeXML(value) + "</" + name + ">";
}

}  // namespace

// State shared by the TestGateway and its coroutines. Each running coroutine holds a shared_ptr to
// it, so it outlives the TestGateway until the last of them has returned.
struct TestGateway::Impl : std::enable_shared_from_this<Impl> {
  struct Mapping {
    // Kept as the text received, without checks; an argument missing from the request is stored as
    // the marker that argument() returns for it.
    std::string internalPort, internalClient, enabled, description, lease;
  };

  // Port 0 lets the system pick a free port, which location() reads back. A failing open, bind or
  // join throws out of the TestGateway constructor.
  Impl(asio::io_context& io, const std::string& address)
      : addr(asio::ip::make_address_v4(address)), acceptor(io, tcp::endpoint(addr, 0)), ssdp(io), closed(io) {
    ssdp.open(udp::v4());
    // Has to be set before the bind, to share port 1900 with another socket that allows it too.
    ssdp.set_option(udp::socket::reuse_address(true));
    // Bound to the wildcard address because a socket bound to a unicast address does not get
    // multicast datagrams on Linux; the join below picks the interface.
    ssdp.bind(udp::endpoint(asio::ip::address_v4::any(), 1900));
    ssdp.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"), addr));
  }

  asio::awaitable<void> ssdpLoop() {
    auto self = shared_from_this();
    std::array<char, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await ssdp.async_receive_from(asio::buffer(buf), from, as_tuple(use_awaitable));
      if (ec) co_return;
      // Recorded and answered whatever the datagram says: nothing here checks that it is a search,
      // or for which target.
      searches.emplace_back(buf.data(), n);
      // Unset means the default answer, set but empty means no answer. The list is copied, so a
      // setSsdpReplies() during one of the sends below does not change the vector being walked.
      const std::vector<std::string> replies = ssdpReplies ? *ssdpReplies : std::vector<std::string>{ssdpAnswer()};
      for (const auto& reply : replies) co_await ssdp.async_send_to(asio::buffer(reply), from, as_tuple(use_awaitable));
    }
  }

  std::string ssdpAnswer() const {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:6d1f0e2a-0000-4000-8000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "EXT:\r\nLOCATION: " + location() + "\r\nSERVER: test-gateway UPnP/1.1\r\n\r\n";
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      // Serving in a coroutine of its own keeps a silent or endless answer from holding up the
      // next accept. The socket is shared so that stop() can reach it through `live`.
      asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    auto self = shared_from_this();
    // Counted before the read, so a client that connects and sends nothing is counted as well.
    ++open;
    live.push_back(s);
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    auto [ec, n] = co_await http::async_read(*s, buf, parser, as_tuple(use_awaitable));
    if (!ec) {
      const auto& req = parser.get();
      if (req.method() == http::verb::get && req.target() == "/rootDesc.xml") {
        // Counted before the answer, so a fetch left unanswered by a silent behaviour shows up
        // too.
        ++fetches;
        co_await respond(*s, descriptionBehaviour, httpAnswer(200, description));
      } else if (req.method() == http::verb::post) {
        // A POST to whatever path is taken as a SOAP call; the path is just recorded in `target`.
        SoapCall call{std::string(req.target()), std::string(req["SOAPAction"]),
                      std::string(req[http::field::content_type]), req.body()};
        // The answer is worked out, with its effect on the mappings, before the call is moved into
        // `calls` and before anything is sent. Even under a silent or raw behaviour the mapping
        // table changes and the call is recorded.
        const std::string answer = soapAnswer(call);
        calls.push_back(std::move(call));
        co_await respond(*s, soapBehaviour, answer);
      } else {
        // A default behaviour, so that the configured ones do not alter the 404.
        co_await respond(*s, HttpBehaviour{}, httpAnswer(404, ""));
      }
    }
    // The connection counts as open until the peer has closed it.
    std::array<char, 4096> sink;
    // Discards what still comes in until the read fails, be it by the peer's end of stream or by
    // stop(). After a silent answer this is what keeps the connection open until the client gives
    // up.
    for (;;) {
      auto [rec, got] = co_await s->async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (rec) break;
    }
    beast::error_code ignored;
    s->close(ignored);
    --open;
    // Comes after the decrement, so that waitAllClosed() wakes to the new count.
    closed.cancel();
  }

  asio::awaitable<bool> send(tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
    // Added on failure as well: async_write reports how many bytes went out before the error.
    written += n;
    co_return !ec;
  }

  // Behaviour and answer are taken by value, so they live in the coroutine's frame while it waits,
  // and a setter called meanwhile affects later requests only. The kinds that leave the switch by
  // break end the sending side; the returns skip that.
  asio::awaitable<void> respond(tcp::socket& s, HttpBehaviour how, std::string answer) {
    using Kind = HttpBehaviour::Kind;
    switch (how.kind) {
      case Kind::normal:
        co_await send(s, answer);
        break;
      case Kind::raw:
        co_await send(s, how.raw);
        break;
      // Returns without the shutdown, so the client sees neither bytes nor an end of stream and
      // has to rely on its own timeout.
      case Kind::silent:
        co_return;
      // One write per byte: an answer of 400 bytes takes about 20 seconds. If the peer goes away,
      // the next send fails and ends the loop.
      case Kind::trickle: {
        asio::steady_timer pace(s.get_executor());
        for (char c : answer) {
          if (!co_await send(s, std::string_view(&c, 1))) co_return;
          pace.expires_after(std::chrono::milliseconds(50));
          co_await pace.async_wait(as_tuple(use_awaitable));
        }
        break;
      }
      case Kind::endless: {
        if (!co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n")) co_return;
        // The chunk size is hexadecimal: 10000 is 65536, the number of spaces that follow. With
        // its framing each chunk is 65545 bytes.
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        // Goes on until a send fails, without ever sending the zero-length chunk that would end
        // the body. A client that stops reading holds it in the write rather than making it spin.
        while (co_await send(s, chunk)) {
        }
        co_return;
      }
    }
    beast::error_code ignored;
    // Ends just the sending side: the client sees the end of the answer, while serve() can still
    // read and so notice when the client closes.
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // What a gateway answers to a WANIPConnection action, with the effect on
  // its mapping table; a status set for the action overrides it.
  std::string soapAnswer(const SoapCall& call) {
    const std::string action = call.action();
    const auto forced = statuses.find(action);
    // Returns before the mappings are touched, so an action forced to fail has no effect.
    if (forced != statuses.end() && forced->second != 200) return httpAnswer(forced->second, upnpFault(501, "ActionFailed"));
    // For example "8080/TCP". Built for every action but used only by those that name a single
    // mapping.
    const std::string key = call.argument("NewExternalPort") + "/" + call.argument("NewProtocol");
    std::string out;
    int error = 0;
    if (action == "AddPortMapping") {
      // Adding the same port and protocol again replaces the entry.
      mappings[key] = Mapping{call.argument("NewInternalPort"), call.argument("NewInternalClient"),
                              call.argument("NewEnabled"), call.argument("NewPortMappingDescription"),
                              call.argument("NewLeaseDuration")};
    } else if (action == "DeletePortMapping") {
      if (mappings.erase(key) == 0) error = 714;
    } else if (action == "GetSpecificPortMappingEntry") {
      const auto it = mappings.find(key);
      if (it == mappings.end()) {
        error = 714;
      } else {
        out = element("NewInternalPort", it->second.internalPort) +
              element("NewInternalClient", it->second.internalClient) + element("NewEnabled", it->second.enabled) +
              element("NewPortMappingDescription", it->second.description) +
              element("NewLeaseDuration", it->second.lease);
      }
    } else if (action == "GetGenericPortMappingEntry") {
      const std::string index = call.argument("NewPortMappingIndex");
      // An empty, missing or non-numeric index becomes the table size, which the check below turns
      // into error 713. At most six digits are converted, so stoul cannot go out of range.
      const size_t n = index.empty() || index.find_first_not_of("0123456789") != std::string::npos
                           ? mappings.size()
                           : std::stoul(index.substr(0, 6));
      if (n >= mappings.size()) {
        error = 713;
      } else {
        // The index follows the order of the map, which sorts keys as text: "10/TCP" comes before
        // "9/TCP". Adding or deleting an entry may shift the others.
        const auto& [key, m] = *std::next(mappings.begin(), static_cast<long>(n));
        const size_t slash = key.find('/');
        out = element("NewRemoteHost", "") + element("NewExternalPort", key.substr(0, slash)) +
              element("NewProtocol", key.substr(slash + 1)) + element("NewInternalPort", m.internalPort) +
              element("NewInternalClient", m.internalClient) + element("NewEnabled", m.enabled) +
              element("NewPortMappingDescription", m.description) + element("NewLeaseDuration", m.lease);
      }
    } else if (action == "GetStatusInfo") {
      out = element("NewConnectionStatus", "Connected") + element("NewLastConnectionError", "ERROR_NONE") +
            element("NewUptime", "1000");
    } else if (action == "GetExternalIPAddress") {
      out = element("NewExternalIPAddress", externalIP);
    } else if (action == "GetConnectionTypeInfo") {
      out = element("NewConnectionType", "IP_Routed") + element("NewPossibleConnectionTypes", "IP_Routed");
    } else if (action == "GetCommonLinkProperties") {
      out = element("NewWANAccessType", "Ethernet") + element("NewLayer1UpstreamMaxBitRate", "100000000") +
            element("NewLayer1DownstreamMaxBitRate", "100000000") + element("NewPhysicalLinkStatus", "Up");
    } else if (action.starts_with("GetTotal")) {  // GetTotalBytesSent and the like
      // Drops "Get": GetTotalBytesSent answers with NewTotalBytesSent.
      out = element("New" + action.substr(3), "0");
    } else {
      error = 401;
    }
    // A status of 200 set for the action suppresses the error: deleting an unknown mapping then
    // gets a plain success response.
    if (error != 0 && forced == statuses.end()) {
      const char* text = error == 401 ? "Invalid Action" : error == 713 ? "SpecifiedArrayIndexInvalid" : "NoSuchEntryInArray";
      return httpAnswer(500, upnpFault(error, text));
    }
    // The response's namespace is the service the client named in its SOAPAction header, returned
    // as it came.
    return httpAnswer(200, envelope("<u:" + action + "Response xmlns:u=\"" + call.service() + "\">" + out +
                                    "</u:" + action + "Response>"));
  }

  std::string location() const {
    // Asks the acceptor for its port each time, which throws once the acceptor is closed.
    return "http://" + addr.to_string() + ":" + std::to_string(acceptor.local_endpoint().port()) + "/rootDesc.xml";
  }

  // Pending operations complete with an error and their coroutines return, but only when the
  // io_context runs again.
  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    ssdp.close(ec);
    for (const auto& weak : live)
      if (auto s = weak.lock()) s->close(ec);
  }

  // Declared before the sockets because their initialisation uses it.
  asio::ip::address_v4 addr;
  tcp::acceptor acceptor;
  udp::socket ssdp;
  std::string description = defaultDescription();
  std::map<std::string, int> statuses;
  std::map<std::string, Mapping> mappings;  // by "port/protocol"
  std::optional<std::vector<std::string>> ssdpReplies;
  HttpBehaviour descriptionBehaviour, soapBehaviour;
  std::vector<std::string> searches;
  std::vector<SoapCall> calls;
  // Weak, so that a finished connection's socket is freed although its entry stays.
  std::vector<std::weak_ptr<tcp::socket>> live;
  asio::steady_timer closed;  // its waits end whenever a connection closes
  int fetches = 0;
  int open = 0;
  uint64_t written = 0;
};

// The sockets are bound once Impl exists, so locationURL() is valid before the io_context runs;
// clients that come early wait in the system's queues.
TestGateway::TestGateway(asio::io_context& io, const std::string& address)
    : impl_(std::make_shared<Impl>(io, address)) {
  asio::co_spawn(io, impl_->ssdpLoop(), asio::detached);
  asio::co_spawn(io, impl_->acceptLoop(), asio::detached);
}
TestGateway::~TestGateway() { impl_->stop(); }
std::string TestGateway::locationURL() const { return impl_->location(); }
void TestGateway::setDescription(std::string xml) { impl_->description = std::move(xml); }
void TestGateway::setStatus(const std::string& action, int status) { impl_->statuses[action] = status; }
void TestGateway::setSsdpReplies(std::vector<std::string> datagrams) { impl_->ssdpReplies = std::move(datagrams); }
std::string TestGateway::ssdpAnswer() const { return impl_->ssdpAnswer(); }
void TestGateway::setDescriptionBehaviour(HttpBehaviour b) { impl_->descriptionBehaviour = std::move(b); }
void TestGateway::setSoapBehaviour(HttpBehaviour b) { impl_->soapBehaviour = std::move(b); }
// A reference to the growing vector: an element held across a wait may be invalidated by the next
// search. The same goes for calls().
const std::vector<std::string>& TestGateway::searches() const { return impl_->searches; }
const std::vector<SoapCall>& TestGateway::calls() const { return impl_->calls; }
int TestGateway::descriptionFetches() const { return impl_->fetches; }
int TestGateway::openConnections() const { return impl_->open; }
asio::awaitable<bool> TestGateway::waitAllClosed(std::chrono::milliseconds within) {
  // Its own reference keeps the state alive if the gateway is destroyed during the wait.
  auto impl = impl_;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (impl->open > 0 && std::chrono::steady_clock::now() < deadline) {
    // A closing connection cancels this wait and the loop counts again. No close can slip in
    // between the check and the wait, as nothing suspends there.
    impl->closed.expires_at(deadline);
    co_await impl->closed.async_wait(as_tuple(use_awaitable));
  }
  co_return impl->open == 0;
}
uint64_t TestGateway::bytesWritten() const { return impl_->written; }

}  // namespace ferrowyn::testing
