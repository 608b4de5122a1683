// Extensions of the control channel that a tunnel server may announce in
// its welcome ("connected") as the list member "features". The client uses
// an extension only with a server that announced it; with one that
// announces nothing every message keeps its original form.
#pragma once

#include <string_view>

#include "protocol/json_message.h"

namespace ferrowyn {

inline constexpr std::string_view kHeaderListsFeature = "header_lists";

struct ServerFeatures {
  // A response header that the local service sent more than once goes out
  // as a list of texts, one per value in the order received, instead of one
  // text with the values joined by ", " (Set-Cookie cannot be joined).
  bool headerLists = false;
};

// The features a welcome announces; names it does not know are ignored.
ServerFeatures serverFeaturesOf(const Message& welcome);

}  // namespace ferrowyn
