// The service manager's notification socket: systemd's $NOTIFY_SOCKET, to
// which a unit of Type=notify tells its state ("READY=1", "STATUS=…",
// "STOPPING=1") in one datagram each. Nothing on Windows, whose service
// control manager has an API of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ferrowyn::platform {

class ServiceNotifier {
 public:
  // The socket that $NOTIFY_SOCKET names (a path, or "@name" in the
  // abstract namespace); nullptr when it is unset, unusable, or on Windows.
  static std::unique_ptr<ServiceNotifier> fromEnvironment();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends `state` ("KEY=value" lines) as one datagram, without waiting: a
  // manager that does not take it loses it, the client goes on. False when
  // it did not go.
  bool send(std::string_view state);

 private:
  ServiceNotifier(int fd, std::string address);
  int fd_;
  std::string address_;  // a sockaddr_un's sun_path, its length exact
};

// One value of a STATUS= line: line breaks and other control bytes become
// spaces, so that a server's text cannot add a line of its own.
std::string statusValue(std::string_view text);

}  // namespace ferrowyn::platform
