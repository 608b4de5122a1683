// A small UPnP Internet Gateway Device for tests: it answers SSDP searches
// on 239.255.255.250:1900 (joined on the interface that holds `address`),
// serves its device description and takes SOAP calls on its control URL,
// all on `address`. Meant to run in a network namespace of the test's own.
// It keeps a table of port mappings and answers the WANIPConnection actions
// that control points use (AddPortMapping, DeletePortMapping,
// GetSpecificPortMappingEntry, GetGenericPortMappingEntry, GetStatusInfo,
// GetExternalIPAddress, GetConnectionTypeInfo, and those of the WAN common
// interface service) as a gateway does, with UPnP errors as SOAP faults (401
// for any other action).
// For hostile-gateway tests its SSDP answers and its HTTP answers can be
// replaced by garbage, oversized or endless ones, or held back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ferrowyn::testing {

struct SoapCall {
  std::string target;
  std::string soapAction;   // the SOAPAction header, as received
  std::string contentType;
  std::string body;
  std::string action() const;   // the part after '#', without quotes
  std::string service() const;  // the part before '#', without quotes
  // The character data of the argument element `name` in the body (entities decoded).
  std::string argument(const std::string& name) const;
};

// How the gateway answers one kind of HTTP request.
struct HttpBehaviour {
  enum class Kind {
    normal,   // the gateway's own answer
    raw,      // `raw` as it is: status line, headers and body
    silent,   // reads the request and never answers
    trickle,  // the gateway's own answer, one byte every 50 ms
    endless,  // status 200 and a chunked body that never ends
  };
  Kind kind = Kind::normal;
  std::string raw;
};

class TestGateway {
 public:
  TestGateway(boost::asio::io_context& io, const std::string& address);
  ~TestGateway();

  // http://<address>:<port>/rootDesc.xml
  std::string locationURL() const;
  // The description served; by default a root device with the WAN IP
  // connection service nested two devices deep, control path /ctl/IPConn,
  // and the WAN common interface service of the WAN device between them.
  void setDescription(std::string xml);
  // The status answered to `action` (as the gateway decides unless set);
  // other than 200 it comes with a UPnP error 501 in a SOAP fault.
  void setStatus(const std::string& action, int status);

  // The datagrams sent back for each search, in order; by default the one
  // answer that ssdpAnswer() gives. None: the gateway stays silent.
  void setSsdpReplies(std::vector<std::string> datagrams);
  std::string ssdpAnswer() const;
  void setDescriptionBehaviour(HttpBehaviour b);
  void setSoapBehaviour(HttpBehaviour b);

  const std::vector<std::string>& searches() const;  // SSDP datagrams received
  const std::vector<SoapCall>& calls() const;
  int descriptionFetches() const;
  // TCP connections accepted that the peer has not closed yet.
  int openConnections() const;
  // Waits until the peers have closed every connection, at most `within`;
  // returns whether they have.
  boost::asio::awaitable<bool> waitAllClosed(std::chrono::milliseconds within);
  // Bytes written on all HTTP connections so far.
  uint64_t bytesWritten() const;

  static std::string defaultDescription();
  // What GetExternalIPAddress answers: a public address, since control
  // points take an IGD with a private or documentation address for one
  // behind another NAT. Only a text here; nothing routes to it.
  static constexpr const char* externalIP = "11.0.0.7";

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowyn::testing
