// A small UPnP Internet Gateway Device for tests: it answers SSDP searches
// on 239.255.255.250:1900 (joined on the interface that holds `address`),
// serves its device description and takes SOAP calls on its control URL,
// all on `address`. Meant to run in a network namespace of the test's own.
#pragma once

#include <boost/asio/io_context.hpp>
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
  std::string action() const;  // the part after '#', without quotes
  // The character data of the argument element `name` in the body (entities decoded).
  std::string argument(const std::string& name) const;
};

class TestGateway {
 public:
  TestGateway(boost::asio::io_context& io, const std::string& address);
  ~TestGateway();

  // http://<address>:<port>/rootDesc.xml
  std::string locationURL() const;
  // The description served; by default a root device with the WAN IP
  // connection service nested two devices deep, control path /ctl/IPConn.
  void setDescription(std::string xml);
  // The status answered to `action` (200 unless set).
  void setStatus(const std::string& action, int status);

  const std::vector<std::string>& searches() const;  // SSDP datagrams received
  const std::vector<SoapCall>& calls() const;
  int descriptionFetches() const;

  static std::string defaultDescription();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowyn::testing
