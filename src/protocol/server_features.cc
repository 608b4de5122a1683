/*
 * Turns the welcome's feature list into flags that stay false unless their exact name appears.
 */
#include "protocol/server_features.h"

namespace ferrowyn {

ServerFeatures serverFeaturesOf(const Message& welcome) {
  ServerFeatures f;
  const auto it = welcome.find("features");
  if (it == welcome.end() || !it->is_array()) return f;
  for (const auto& name : *it) {
    // get_ref throws on any other type, so such entries are skipped.
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    if (text == kHeaderListsFeature) f.headerLists = true;
    if (text == kStreamedResponsesFeature) f.streamedResponses = true;
  }
  return f;
}

}  // namespace ferrowyn
