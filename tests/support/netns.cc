#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace ferrowyn::testing {

namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string NetLab::unavailableReason() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (!run("command -v ip")) return "the ip tool is missing";
  const std::string probe = "fwprobe" + std::to_string(getpid());
  if (!run("ip netns add " + probe)) return "cannot create network namespaces here";
  run("ip netns del " + probe);
  return "";
}

NetLab::NetLab(NetLabOptions o) {
  const std::string id = std::to_string(getpid());
  client_ = "fwc" + id;
  router_ = "fwr" + id;
  homeFd_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string vc = "fwvc" + id, vr = "fwvr" + id;
  const std::string c = "ip -n " + client_ + " ", r = "ip -n " + router_ + " ";
  std::vector<std::string> steps = {
      "ip netns add " + client_,
      "ip netns add " + router_,
      "ip link add " + vc + " netns " + client_ + " type veth peer name " + vr + " netns " + router_,
      c + "link set lo up",
      r + "link set lo up",
      c + "addr add " + std::string(clientV4) + "/24 dev " + vc,
      r + "addr add " + std::string(routerV4) + "/24 dev " + vr,
      c + "link set " + vc + " up",
      r + "link set " + vr + " up",
  };
  if (o.clientIPv4Route) steps.push_back(c + "route add default via " + std::string(routerV4));
  if (o.clientIPv6) {
    steps.push_back(c + "addr add " + std::string(clientV6) + "/64 dev " + vc + " nodad");
    steps.push_back(r + "addr add " + std::string(routerV6) + "/64 dev " + vr + " nodad");
    steps.push_back(c + "route add default via " + std::string(routerV6));
  }
  ok_ = homeFd_ >= 0;
  for (const auto& s : steps)
    if (ok_ && !run(s)) ok_ = false;
}

NetLab::~NetLab() {
  enterHome();
  if (homeFd_ >= 0) close(homeFd_);
  run("ip netns del " + client_);  // takes the veth pair with it
  run("ip netns del " + router_);
}

void NetLab::enter(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot enter network namespace " + name);
  }
  close(fd);
}

bool NetLab::addRouterAddress(const std::string& cidr) {
  return run("ip -n " + router_ + " addr add " + cidr + " dev lo" + (cidr.find(':') != std::string::npos ? " nodad" : ""));
}

bool NetLab::addRouterBlackhole(const std::string& cidr) {
  return run("ip -n " + router_ + (cidr.find(':') != std::string::npos ? " -6" : " -4") + " route add blackhole " + cidr);
}

bool NetLab::addRouterUplink(const std::string& cidr) {
  const std::string r = "ip -n " + router_ + " ";
  const std::string peer = "fwuq" + std::to_string(getpid());
  uplink_ = "fwup" + std::to_string(getpid());
  return run(r + "link add " + uplink_ + " type veth peer name " + peer) && run(r + "addr add " + cidr + " dev " + uplink_) &&
         run(r + "link set " + uplink_ + " up") && run(r + "link set " + peer + " up");
}

void NetLab::enterClient() { enter(client_); }
void NetLab::enterRouter() { enter(router_); }
void NetLab::enterHome() {
  if (homeFd_ >= 0) setns(homeFd_, CLONE_NEWNET);
}

}  // namespace ferrowyn::testing
