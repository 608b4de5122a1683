// What the entry needs from the operating system, one implementation per
// platform.
#pragma once

#include <csignal>
#include <vector>

namespace ferrowyn::platform {

// Process-wide settings made once at start-up, before any thread exists.
void prepareProcess();

// The signals that stop the client: interrupt and termination.
std::vector<int> stopSignals();

}  // namespace ferrowyn::platform
