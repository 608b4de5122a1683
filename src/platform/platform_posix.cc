#include <csignal>

#include "platform/platform.h"

namespace ferrowyn::platform {

void prepareProcess() {
  // A reader that goes away (a closed pipe on standard output) must not kill
  // the client; writes report the error instead.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace ferrowyn::platform
