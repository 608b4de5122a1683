// Device descriptions that a broken or hostile gateway might serve.
#pragma once

#include <string>

namespace ferrowyn::testing {

// A root device whose WAN IP connection service (control path `control`)
// sits `depth` devices deep, each in the deviceList of the one above.
inline std::string nestedDescription(int depth, const std::string& control) {
  std::string xml = "<?xml version=\"1.0\"?><root><device>";
  xml.reserve(static_cast<size_t>(depth) * 42 + 512);
  for (int i = 0; i < depth; ++i) xml += "<deviceList><device>";
  if (!control.empty())
    xml += "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>" + control + "</controlURL></service></serviceList>";
  for (int i = 0; i < depth; ++i) xml += "</device></deviceList>";
  return xml + "</device></root>";
}

// "Billion laughs": nine levels of entities, each ten of the one below, the
// bottom one the service marker. Expanded, the service type would hold
// 10^9 markers; a reader that leaves DTD entities alone sees "&lol9;".
inline std::string billionLaughsDescription() {
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE root [\n <!ENTITY lol0 \"WANIPConnection\">\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string below = "&lol" + std::to_string(i - 1) + ";";
    std::string ten;
    for (int k = 0; k < 10; ++k) ten += below;
    xml += " <!ENTITY lol" + std::to_string(i) + " \"" + ten + "\">\n";
  }
  return xml + "]>\n<root><device><serviceList><service><serviceType>&lol9;</serviceType>"
               "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
}

}  // namespace ferrowyn::testing
