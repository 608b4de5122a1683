// Between the service's control handler and the client's stop requests on
// Windows.
#pragma once

#include "platform/stop_requests.h"

namespace ferrowyn::platform {

// A stop control of the service control manager, from the handler's thread:
// delivered as the client's stop request once StopRequests are installed.
void requestStopFromService(StopUrgency urgency);

}  // namespace ferrowyn::platform
