#include "protocol/server_features.h"

namespace ferrowyn {

ServerFeatures serverFeaturesOf(const Message& welcome) {
  ServerFeatures f;
  const auto it = welcome.find("features");
  if (it == welcome.end() || !it->is_array()) return f;
  for (const auto& name : *it) {
    if (!name.is_string()) continue;
    if (name.get_ref<const std::string&>() == kHeaderListsFeature) f.headerLists = true;
  }
  return f;
}

}  // namespace ferrowyn
