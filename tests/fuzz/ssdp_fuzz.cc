// SSDP answers from whatever answers the search, and gateway URLs (the
// location of an answer, a control URL) as the control point takes them
// apart for its requests.
#include <cctype>
#include <string>

#include "base/text_util.h"
#include "direct/upnp.h"
#include "fuzz_check.h"

namespace ferrowyn::fuzz {
namespace {

void checkURL(std::string_view url) {
  const auto u = parseURL(url);
  if (!u) return;
  require(u->target.starts_with('/'), "a target that does not begin with /");
  require(u->target.find('#') == std::string::npos, "a fragment in the target");
  for (const std::string* part : {&u->hostname, &u->target})
    require(!hasLineBreakOrNul(*part) && part->find(' ') == std::string::npos, "a space, CR, LF or NUL in a request");
  for (char c : u->scheme)
    require(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.', "a scheme character");
  require(resolveControlURL(url, "/ctl") == u->scheme + "://" + u->host + "/ctl", "a control path resolved elsewhere");
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const std::string_view datagram = fuzz::asText(data, size);
  if (const auto location = ssdpLocation(datagram)) {
    require(datagram.find(*location) != std::string_view::npos, "a location that is not in the answer");
    require(location->find("\r\n") == std::string::npos, "a location over two lines");
    require(trimSpace(*location) == *location, "an untrimmed location");
    fuzz::checkURL(*location);
  }
  fuzz::checkURL(datagram);
  return 0;
}
