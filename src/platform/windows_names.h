// Names shared by the background process and the stop command on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace ferrowyn::platform {

// The background process with id `pid` waits on the first event for a stop
// request and sets the second once it has taken one. Both live in the
// session's namespace and carry the process id, so that the stop command
// reaches exactly the process named in the PID file.
inline std::wstring stopRequestEventName(int64_t pid) {
  return L"Local\\ferrowyn-client-stop-" + std::to_wstring(pid);
}
inline std::wstring stopAnswerEventName(int64_t pid) {
  return L"Local\\ferrowyn-client-stopping-" + std::to_wstring(pid);
}

}  // namespace ferrowyn::platform
