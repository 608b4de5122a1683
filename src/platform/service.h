// Running as a Windows service. The service control manager starts the
// program with the arguments of its binPath; main hands the rest of its work
// to runAsService, which runs it as the service when the manager started the
// process and does nothing otherwise (a console, a pipe, the background
// process, and always on Linux). In a service the status lines and errors
// go to the service's log, the manager's stop controls reach the client's
// StopRequests, and the service's state is reported as the run goes.
#pragma once

#include <functional>
#include <optional>

namespace ferrowyn::platform {

// When the service control manager started this process: runs `body` as the
// service and returns its exit status once the service has stopped; the
// manager is told 0 as NO_ERROR and anything else as a service-specific
// exit code. Otherwise returns nothing without running `body`.
std::optional<int> runAsService(const std::function<int()>& body);

// Whether `body` of runAsService is running now.
bool inService();

// The client runs: the service reports SERVICE_RUNNING and from now on takes
// stop controls. Nothing outside a service.
void reportServiceRunning();

// Ends the process at once, without static destructors or stdio's flush;
// a service first reports that it stopped with `status`.
[[noreturn]] void endProcessNow(int status);

}  // namespace ferrowyn::platform
