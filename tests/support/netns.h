// Two network namespaces made by a test, "client" and "router", joined by a
// veth pair, for tests of direct access that must not touch the machine's
// own network. The calling thread moves between them with enter*(); sockets
// stay in the namespace where they were opened. The destructor returns the
// thread to its own namespace and deletes both namespaces.
// Needs root and the "ip" tool: check unavailableReason() first.
#pragma once

#include <string>

namespace ferrowyn::testing {

struct NetLabOptions {
  bool clientIPv4Route = true;  // default IPv4 route of the client through the router
  bool clientIPv6 = true;       // global IPv6 address and default route on the client
};

class NetLab {
 public:
  // Why namespaces cannot be made here, or "" when they can.
  static std::string unavailableReason();

  explicit NetLab(NetLabOptions options = {});
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return ok_; }
  // Adds an address (with its prefix length) to the router's loopback, so
  // that the router answers for it: a stand-in for a host on the internet.
  bool addRouterAddress(const std::string& cidr);
  // A route on the router that drops what matches `cidr` without a word
  // (no ICMP error): a host that never answers.
  bool addRouterBlackhole(const std::string& cidr);
  // Gives the router an uplink holding `cidr`: a veth pair of its own, both
  // ends in the router namespace, so nothing lies beyond it. For a gateway
  // daemon that wants an external interface; its name is uplink().
  bool addRouterUplink(const std::string& cidr);
  const std::string& uplink() const { return uplink_; }
  void enterClient();
  void enterRouter();
  void enterHome();

  // Addresses on the veth pair.
  static constexpr const char* clientV4 = "10.77.0.2";
  static constexpr const char* routerV4 = "10.77.0.1";
  static constexpr const char* clientV6 = "2001:db8:77::2";
  static constexpr const char* routerV6 = "2001:db8:77::1";

 private:
  void enter(const std::string& name);
  std::string client_, router_, uplink_;
  int homeFd_ = -1;
  bool ok_ = false;
};

}  // namespace ferrowyn::testing
