/*
 * Opens and closes a router's port mapping as a chain of three awaited steps: a UDP search yields
 * a location URL, a GET on it yields a control URL, and a SOAP POST goes to that URL. Each step
 * hands the next a plain string, and an empty one ends the chain. Parsing, searching and building
 * of text are done by plain functions, so the coroutines hold only the I/O. After its awaited I/O
 * each step checks for cancellation before it judges the result, so that a cancelled call throws
 * and does not pass for a failed one.
 */
#include "direct/upnp.h"
#include "base/throw_if_cancelled.h"

#include <pugixml.hpp>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

#include "base/deadline.h"
#include "base/text_util.h"
#include "http/local_http_client.h"

namespace ferrowyn {

using asio::as_tuple;
using asio::use_awaitable;
using udp = asio::ip::udp;

namespace {

// MX asks devices to spread their answers over at most 2 seconds, which fits inside the default
// ssdpDeadline of 3 seconds. The empty line at the end closes the header block.
constexpr std::string_view kSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST:239.255.255.250:1900\r\n"
    "MAN:\"ssdp:discover\"\r\n"
    "MX:2\r\n"
    "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
constexpr std::string_view kMarker = "WANIPConnection";
constexpr std::string_view kServiceNS = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr size_t kDatagramBytes = 2048;

}  // namespace

std::optional<HttpURL> parseURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  HttpURL u;
  u.scheme = toLowerASCII(url.substr(0, sep));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  u.host = std::string(rest.substr(0, end));
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  u.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  // The whole input is tested, not single parts, because the host and target end up in a request:
  // a line break there would end the line it stands in.
  if (hasLineBreakOrNul(url) || url.find(' ') != std::string_view::npos) return std::nullopt;
  std::string_view hp = u.host;
  // User information before the last '@' is dropped from the hostname only; u.host keeps it as
  // written.
  if (const size_t at = hp.rfind('@'); at != std::string_view::npos) hp = hp.substr(at + 1);
  std::string_view portText;
  // A bracketed IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[fe80::1]:5000" gives hostname "fe80::1" and port 5000.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(hp.substr(1, close - 1));
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return std::nullopt;
      portText = hp.substr(close + 2);
    }
  } else {
    const size_t colon = hp.find(':');
    u.hostname = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) portText = hp.substr(colon + 1);
  }
  if (!portText.empty()) {
    unsigned long port = 0;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so the value stays at or below 655359 and cannot overflow,
      // however many digits follow.
      if (port > 65535) return std::nullopt;
    }
    u.port = static_cast<uint16_t>(port);
  } else if (u.scheme == "https") {
    u.port = 443;
  }
  return u;
}

namespace {

// Cuts the namespace prefix: "d:root" gives "root". The result is a view into `name` and is valid
// only as long as that is.
std::string_view localName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Character data of an element, untrimmed.
std::string charData(const pugi::xml_node& node) {
  // Text and CDATA may alternate within one element, so the pieces are joined in document order.
  // Text inside child elements is not included.
  std::string text;
  for (const auto& child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

// The nodes returned are handles into the parsed document and must not outlive it.
std::vector<pugi::xml_node> childrenNamed(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (const auto& child : node.children())
    if (child.type() == pugi::node_element && localName(child.name()) == name) out.push_back(child);
  return out;
}

// Copies what it needs into strings, so the result stays valid after the XML document is gone.
UpnpDevice decodeDevice(const pugi::xml_node& node, int depth) {
  UpnpDevice d;
  d.XMLName = std::string(localName(node.name()));
  for (const auto& list : childrenNamed(node, "serviceList"))
    for (const auto& svc : childrenNamed(list, "service")) {
      UpnpService s;
      s.XMLName = std::string(localName(svc.name()));
      // An element that is missing leaves its field empty; of repeated ones the last wins.
      for (const auto& t : childrenNamed(svc, "serviceType")) s.ServiceType = charData(t);
      for (const auto& c : childrenNamed(svc, "controlURL")) s.ControlURL = charData(c);
      d.Services.push_back(std::move(s));
    }
  // The bound keeps a hostile or broken description from exhausting the stack, here and in
  // searchDevice, which recurses over the result. The outermost device has depth 0.
  if (depth < 64)  // deeper nesting than any gateway writes
    for (const auto& list : childrenNamed(node, "deviceList"))
      for (const auto& dev : childrenNamed(list, "device")) d.Devices.push_back(decodeDevice(dev, depth + 1));
  return d;
}

// Services without a control URL are passed over, so an empty result can only mean that nothing
// was found, and the recursion can use it as its signal to go on.
std::string searchDevice(const UpnpDevice& d) {
  for (const auto& s : d.Services)
    if (s.ServiceType.find(kMarker) != std::string::npos && !s.ControlURL.empty()) return s.ControlURL;
  for (const auto& sub : d.Devices)
    if (std::string found = searchDevice(sub); !found.empty()) return found;
  return "";
}

// The plain text search for descriptions that do not decode.
std::string controlPathByText(std::string_view body) {
  const size_t marker = body.find(kMarker);
  if (marker == std::string_view::npos) return "";
  const size_t start = body.rfind("<service", marker);
  if (start == std::string_view::npos) return "";
  // Searched from the marker onwards, so that the end tag of an earlier service is not taken.
  const size_t close = body.find("</service>", marker);
  if (close == std::string_view::npos) return "";
  const std::string_view stretch = body.substr(start, close + std::string_view("</service>").size() - start);
  const size_t open = stretch.find("<controlURL>");
  const size_t end = stretch.find("</controlURL>");
  if (open == std::string_view::npos || end == std::string_view::npos) return "";
  const size_t from = open + std::string_view("<controlURL>").size();
  // A closing tag may stand before the opening one in broken text; the unsigned length below would
  // then wrap around.
  if (end < from) return "";
  return std::string(stretch.substr(from, end - from));
}

std::string soapPortText(int64_t port) { return std::to_string(port); }

}  // namespace

std::string_view ssdpSearchRequest() { return kSearch; }

std::optional<std::string> ssdpLocation(std::string_view datagram) {
  size_t pos = 0;
  // The last line may lack its CR LF: it then runs to the end of the datagram, and the step of 2
  // beyond that ends the loop.
  while (pos <= datagram.size()) {
    size_t end = datagram.find("\r\n", pos);
    if (end == std::string_view::npos) end = datagram.size();
    const std::string_view line = datagram.substr(pos, end - pos);
    if (line.size() >= 9 && toLowerASCII(line.substr(0, 9)) == "location:")
      return std::string(trimSpace(line.substr(9)));
    pos = end + 2;
  }
  return std::nullopt;
}

std::optional<UpnpRoot> decodeDeviceDescription(std::string_view xml) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text that is white space only, which parse_default alone would drop;
  // charData thus sees element text as it was sent.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata)) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (!root || localName(root.name()) != "root") return std::nullopt;
  UpnpRoot r;
  r.XMLName = "root";
  // Only the first device under the root counts. Without one the result is still a value, with an
  // empty Device in which findControlURL finds nothing.
  if (const auto devices = childrenNamed(root, "device"); !devices.empty()) r.Device = decodeDevice(devices.front(), 0);
  return r;
}

std::string findControlURL(const UpnpRoot& root) { return searchDevice(root.Device); }

std::string resolveControlURL(std::string_view locationURL, std::string_view controlPath) {
  const auto loc = parseURL(locationURL);
  if (!loc) return "";
  if (controlPath.starts_with("http")) return std::string(controlPath);
  return loc->scheme + "://" + loc->host + std::string(controlPath);
}

std::string controlURLFromDescription(std::string_view locationURL, std::string_view body) {
  if (const auto root = decodeDeviceDescription(body)) {
    if (std::string path = findControlURL(*root); !path.empty()) return resolveControlURL(locationURL, path);
  }
  // Reached not only when the XML does not decode, but also when it decodes and holds no matching
  // service.
  const std::string path = controlPathByText(body);
  if (path.empty()) return "";
  return resolveControlURL(locationURL, path);
}

// Works in one pass over the input, so the ampersands of the entities it writes are not escaped a
// second time.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string soapBody(std::string_view action, const SoapFields& fields) {
  std::string args;
  // Only the values are escaped. Names, like the action, go in as they are and must be valid XML
  // names; the callers here pass literals.
  for (const auto& [name, value] : fields) args += "<" + name + ">" + xmlEscape(value) + "</" + name + ">";
  std::string body = "<?xml version=\"1.0\"?>";
  body += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  // The namespace must be the one soapCall puts in the SOAPAction header, hence the shared
  // constant.
  body += "<s:Body><u:" + std::string(action) + " xmlns:u=\"" + std::string(kServiceNS) + "\">";
  body += args;
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return body;
}

asio::awaitable<std::string> ssdpDiscover(asio::any_io_executor ex, const UpnpSettings& s) {
  boost::system::error_code ec;
  const auto group = asio::ip::make_address_v4(s.ssdpGroup, ec);
  if (ec) co_return "";
  // Shared with the deadline's callback, which holds its own reference, so the socket still exists
  // whenever the callback closes it.
  auto socket = std::make_shared<udp::socket>(ex);
  socket->open(udp::v4(), ec);
  // Port 0 lets the system pick a free port; the answers come back to it.
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return "";
  // One deadline for sending and receiving: closing the socket ends either.
  Deadline deadline(ex, s.ssdpDeadline, [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  std::string location;
  auto [sec, sent] =
      co_await socket->async_send_to(asio::buffer(kSearch), udp::endpoint(group, s.ssdpPort), as_tuple(use_awaitable));
  if (!sec) {
    std::array<char, kDatagramBytes> buf;
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, as_tuple(use_awaitable));
      // The deadline is also tested after a successful receive, since a datagram may complete just
      // as time runs out. Datagrams without a location do not end the loop.
      if (rec || deadline.expired()) break;
      if (auto loc = ssdpLocation(std::string_view(buf.data(), n))) {
        location = std::move(*loc);
        break;
      }
    }
  }
  // Cancellation also shows up above as an error code, so without this check it would be returned
  // as an empty location.
  throwIfCancelled(co_await asio::this_coro::cancellation_state);
  socket->close(ec);
  co_return location;
}

namespace {

// Each client made from these settings serves a single exchange, so there is no later request that
// an idle connection could serve.
LocalHttpSettings oneShotSettings(const UpnpSettings& s) {
  LocalHttpSettings hs;
  hs.connectTimeout = s.httpTimeout;
  hs.exchangeLimit = s.httpTimeout;
  hs.maxIdle = 0;
  hs.maxIdlePerHost = 0;
  hs.bodyLimit = s.bodyLimit;
  return hs;
}

// The body limit holds for the bytes as received: a compressed answer would
// pass it and then grow without bound when decoded, so none is asked for.
const HttpHeader kNoCompression{"Accept-Encoding", "identity"};

}  // namespace

asio::awaitable<std::string> getControlURL(asio::any_io_executor ex, std::string locationURL, const UpnpSettings& s) {
  const auto url = parseURL(locationURL);
  // Only plain http is fetched; an https location ends here as "".
  if (!url || url->scheme != "http" || url->hostname.empty()) co_return "";
  LocalHttpClient client(ex, oneShotSettings(s));
  LocalRequest req;
  req.method = "GET";
  req.host = url->hostname;
  req.port = url->port;
  req.target = url->target;
  req.headers = {kNoCompression};
  LocalResult res = co_await client.perform(std::move(req));
  throwIfCancelled(co_await asio::this_coro::cancellation_state);
  // Unlike soapCall, this needs the whole body, so a read that broke off counts as a failure too.
  if (res.failure != LocalResult::Failure::none) co_return "";
  co_return controlURLFromDescription(locationURL, res.response.body);
}

asio::awaitable<bool> soapCall(asio::any_io_executor ex, std::string controlURL, std::string action, SoapFields fields,
                               const UpnpSettings& s) {
  const auto url = parseURL(controlURL);
  if (!url || url->scheme != "http" || url->hostname.empty()) co_return false;
  LocalHttpClient client(ex, oneShotSettings(s));
  LocalRequest req;
  req.method = "POST";
  req.host = url->hostname;
  req.port = url->port;
  req.target = url->target;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"" + std::string(kServiceNS) + "#" + action + "\""},
                 kNoCompression};
  req.body = soapBody(action, fields);
  LocalResult res = co_await client.perform(std::move(req));
  throwIfCancelled(co_await asio::this_coro::cancellation_state);
  // Only the status counts; a body that breaks off after it does not matter.
  if (res.failure == LocalResult::Failure::request) co_return false;
  // Any other status, including the rest of the 2xx range, is reported as false.
  co_return res.response.status == 200;
}

// The settings are held by reference across all three awaits, so they must outlive the coroutine;
// the strings are its own copies.
asio::awaitable<bool> upnpOpen(asio::any_io_executor ex, int64_t port, int64_t internalPort, std::string internalIP,
                               std::string desc, const UpnpSettings& s) {
  const std::string location = co_await ssdpDiscover(ex, s);
  if (location.empty()) co_return false;
  const std::string control = co_await getControlURL(ex, location, s);
  if (control.empty()) co_return false;
  // soapBody keeps this order, which is the order in which the AddPortMapping action declares its
  // arguments.
  SoapFields fields = {{"NewRemoteHost", ""},
                       {"NewExternalPort", soapPortText(port)},
                       {"NewProtocol", "TCP"},
                       {"NewInternalPort", soapPortText(internalPort)},
                       {"NewInternalClient", internalIP},
                       {"NewEnabled", "1"},
                       {"NewPortMappingDescription", desc},
                       {"NewLeaseDuration", "0"}};
  co_return co_await soapCall(ex, control, "AddPortMapping", std::move(fields), s);
}

asio::awaitable<void> upnpClose(asio::any_io_executor ex, int64_t port, const UpnpSettings& s) {
  const std::string location = co_await ssdpDiscover(ex, s);
  if (location.empty()) co_return;
  const std::string control = co_await getControlURL(ex, location, s);
  if (control.empty()) co_return;
  // Port and protocol must equal those upnpOpen sent, because they are what identifies the mapping
  // to the router.
  SoapFields fields = {{"NewRemoteHost", ""}, {"NewExternalPort", soapPortText(port)}, {"NewProtocol", "TCP"}};
  // The result is dropped, but a cancellation still leaves this coroutine as an exception.
  co_await soapCall(ex, control, "DeletePortMapping", std::move(fields), s);
}

}  // namespace ferrowyn
