// What the entry needs from the operating system, one implementation per
// platform.
#pragma once

namespace ferrowyn::platform {

// Process-wide settings made once at start-up, before any thread exists.
void prepareProcess();

}  // namespace ferrowyn::platform
