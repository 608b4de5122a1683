// UPnP device descriptions (XML, read with pugixml) from whatever answered
// the search, and the control URL found in them.
#include <string>

#include "direct/upnp.h"
#include "fuzz_check.h"

namespace {

size_t devices(const ferrowyn::UpnpDevice& d) {
  size_t n = 1;
  for (const auto& sub : d.Devices) n += devices(sub);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const std::string_view body = fuzz::asText(data, size);
  constexpr std::string_view kLocation = "http://192.168.1.1:5000/rootDesc.xml";
  const std::string control = controlURLFromDescription(kLocation, body);
  require(control.empty() || control.starts_with("http"), "a control URL that is neither absolute nor resolved");
  if (const auto root = decodeDeviceDescription(body)) {
    require(root->XMLName == "root", "a description whose document element is not root");
    require(devices(root->Device) <= size, "more devices than the description can hold");
    const std::string path = findControlURL(*root);
    if (!path.empty()) require(control == resolveControlURL(kLocation, path), "the decoded control URL was not used");
  }
  return 0;
}
