#include <cstdlib>

#include "platform/service.h"

namespace ferrowyn::platform {

std::optional<int> runAsService(const std::function<int()>&) { return std::nullopt; }
bool inService() { return false; }
void reportServiceRunning() {}
void endProcessNow(int status) { std::_Exit(status); }

}  // namespace ferrowyn::platform
