#include "platform/service_notify.h"

#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace ferrowyn::platform {

std::string statusValue(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

#ifdef _WIN32

std::unique_ptr<ServiceNotifier> ServiceNotifier::fromEnvironment() { return nullptr; }
ServiceNotifier::ServiceNotifier(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
ServiceNotifier::~ServiceNotifier() = default;
bool ServiceNotifier::send(std::string_view) { return false; }

#else

std::unique_ptr<ServiceNotifier> ServiceNotifier::fromEnvironment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (!value) return nullptr;
  std::string address(value);
  if (address.size() < 2 || address.size() >= sizeof(sockaddr_un::sun_path)) return nullptr;
  if (address[0] == '@')
    address[0] = '\0';
  else if (address[0] != '/')
    return nullptr;  // vsock and other kinds are not for a service on this machine
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ServiceNotifier>(new ServiceNotifier(fd, std::move(address)));
}

ServiceNotifier::ServiceNotifier(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
ServiceNotifier::~ServiceNotifier() { ::close(fd_); }

bool ServiceNotifier::send(std::string_view state) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address_.data(), address_.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  const ssize_t n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&sa), length);
  return n == static_cast<ssize_t>(state.size());
}

#endif

}  // namespace ferrowyn::platform
