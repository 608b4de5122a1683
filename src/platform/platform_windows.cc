#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

namespace ferrowyn::platform {

void prepareProcess() {
  // A file or a pipe gets the same bytes as on Linux: UTF-8 with "\n" line
  // ends (text mode would write "\r\n"). A console gets UTF-16 instead (see
  // writeAndFlush).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The Windows heap gives freed memory back by itself.
void releaseFreeMemory(size_t) {}

}  // namespace ferrowyn::platform
