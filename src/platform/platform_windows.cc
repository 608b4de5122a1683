#include "platform/platform.h"

namespace ferrowyn::platform {

void prepareProcess() {}

// Ctrl+C and Ctrl+Break in the console; closing the console, log-off and
// shut-down arrive as SIGBREAK/SIGTERM through the C runtime.
std::vector<int> stopSignals() { return {SIGINT, SIGTERM, SIGBREAK}; }

}  // namespace ferrowyn::platform
