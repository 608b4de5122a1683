// UPnP port mapping: a small Internet Gateway Device control point. It finds
// the router with an SSDP search, reads its device description for the
// control URL of the WAN IP connection service, and calls AddPortMapping and
// DeletePortMapping (WANIPConnection version 1). Nothing is cached and
// nothing is printed: failures end as "" or false. Cancelling the awaiting
// coroutine (terminal cancellation) is no failure: the I/O then ends at once
// by throwing operation_aborted, whatever its time limits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowyn {

namespace asio = boost::asio;

struct UpnpSettings {
  std::string ssdpGroup = "239.255.255.250";
  uint16_t ssdpPort = 1900;
  std::chrono::milliseconds ssdpDeadline{3'000};  // sending and receiving together
  std::chrono::milliseconds httpTimeout{5'000};   // each description fetch and SOAP call, whole
  // What one description or SOAP answer may hold; gateways write a few
  // kilobytes, and a larger answer counts as failed.
  uint64_t bodyLimit = uint64_t{1} << 20;
};

// The device description, decoded. Element names compare by local name.
struct UpnpService {
  std::string XMLName;
  std::string ServiceType;
  std::string ControlURL;  // untrimmed
};

struct UpnpDevice {
  std::string XMLName;
  std::vector<UpnpService> Services;  // serviceList>service
  std::vector<UpnpDevice> Devices;    // deviceList>device, to any depth
};

struct UpnpRoot {
  std::string XMLName;
  UpnpDevice Device;
};

using SoapFields = std::vector<std::pair<std::string, std::string>>;

// A gateway's URL (an SSDP location, a control URL) taken apart.
struct HttpURL {
  std::string scheme;  // lower case
  std::string host;    // as written, with the port
  std::string hostname;
  uint16_t port = 80;
  std::string target;  // path and query, "/" at least
};

// Enough of URL parsing for gateway addresses: scheme://host[:port][/path][?query].
// Nothing when it does not parse, or holds a space, CR, LF or NUL.
std::optional<HttpURL> parseURL(std::string_view url);

// The search datagram for Internet Gateway Devices.
std::string_view ssdpSearchRequest();

// The URL of the first "location:" line (any case) of an SSDP answer, its
// own case kept and white space trimmed; nothing when there is no such line.
std::optional<std::string> ssdpLocation(std::string_view datagram);

// Decodes a device description; nothing when it is not well-formed XML or
// its document element is not "root".
std::optional<UpnpRoot> decodeDeviceDescription(std::string_view xml);

// Depth-first, document order: the control URL of the first service whose
// type contains "WANIPConnection" and whose control URL is not empty.
std::string findControlURL(const UpnpRoot& root);

// The control URL in a description body fetched from `locationURL`: decoded
// and searched, else found by a plain text search; resolved against the
// location. "" when there is none.
std::string controlURLFromDescription(std::string_view locationURL, std::string_view body);

// An absolute control path is kept; otherwise scheme and host (with port)
// of the location are put in front of it. "" when the location does not parse.
std::string resolveControlURL(std::string_view locationURL, std::string_view controlPath);

// XML character data: & < > " ' as the predefined entities.
std::string xmlEscape(std::string_view text);

// The SOAP envelope of `action` with its arguments in order, on one line.
std::string soapBody(std::string_view action, const SoapFields& fields);

// The I/O. Each call uses sockets and an HTTP client of its own.
asio::awaitable<std::string> ssdpDiscover(asio::any_io_executor ex, const UpnpSettings& s = {});
asio::awaitable<std::string> getControlURL(asio::any_io_executor ex, std::string locationURL,
                                           const UpnpSettings& s = {});
asio::awaitable<bool> soapCall(asio::any_io_executor ex, std::string controlURL, std::string action, SoapFields fields,
                               const UpnpSettings& s = {});
// Maps external TCP `port` to internalIP:internalPort, without expiry.
asio::awaitable<bool> upnpOpen(asio::any_io_executor ex, int64_t port, int64_t internalPort, std::string internalIP,
                               std::string desc, const UpnpSettings& s = {});
// Asks for the mapping of external TCP `port` to be removed; the outcome is not reported.
asio::awaitable<void> upnpClose(asio::any_io_executor ex, int64_t port, const UpnpSettings& s = {});

}  // namespace ferrowyn
