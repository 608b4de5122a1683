// How the user learns the local inspector's secret address: printed only
// to a terminal; for a pipe, a log file or a service's journal, written to
// a file that only the user can read, which the status line names.
#pragma once

#include <optional>
#include <string>

namespace ferrowyn {

// Whether standard output is a terminal (a console on Windows).
bool stdoutIsTerminal();

// Writes `url` (with its token) and a line break to a new file readable and
// writable by the user alone: under $XDG_RUNTIME_DIR, else
// ~/.cache/ferrowyn-client (made 0700), on Windows under
// %LOCALAPPDATA%\ferrowyn-client. Named after `port`; an older file of that
// name is replaced. Returns the file's path, or nothing with `error` set.
std::optional<std::string> writeInspectorTokenFile(const std::string& url, int port, std::string* error);

// Removes the file again (at the end of the client); quiet about failures.
void removeInspectorTokenFile(const std::string& path);

}  // namespace ferrowyn
