// Durations as the status lines print them: seconds with up to three decimals
// and no trailing zeros ("1.5s", "30s", "32.999s"), minutes first from one
// minute on ("1m2.5s", "1m0s"), hours first from one hour on ("1h0m0s").
#pragma once

#include <chrono>
#include <string>

namespace ferrowyn {

std::string formatDuration(std::chrono::milliseconds d);

}  // namespace ferrowyn
