// What the entry needs from the operating system, one implementation per
// platform.
#pragma once

#include <cstddef>

namespace ferrowyn::platform {

// Process-wide settings made once at start-up, before any thread exists.
void prepareProcess();

// Gives the memory that the allocator holds free back to the system when
// there is more than `threshold` bytes of it. Only glibc needs this (see
// platform_posix.cc); elsewhere it does nothing.
void releaseFreeMemory(size_t threshold);

}  // namespace ferrowyn::platform
