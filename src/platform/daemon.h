// Background mode.
//
// `--daemon` makes three generations of the same executable with the same
// arguments: the invocation the user typed (the launcher) starts an
// intermediate process, which starts the background process and exits; the
// background process runs the client as a foreground run would, with its
// output in the log file and its id in the PID file. `--stop` reads the PID
// file and asks that process to terminate. The stage of a process is the
// value of FERROWYN_DAEMON: "1" in the intermediate process, "2" in the
// background process, anything else (absent included) in the launcher.
//
// The steps of each stage live in daemon.cc and are the same everywhere; what
// they need from the operating system is the `platform` part below, with one
// implementation per platform (daemon_posix.cc, daemon_windows.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrowyn {

inline constexpr std::string_view kDaemonStageVariable = "FERROWYN_DAEMON";
inline constexpr std::string_view kIntermediateStage = "1";
inline constexpr std::string_view kBackgroundStage = "2";

// Where the PID file is unless FERROWYN_PID_FILE names another path. On
// Windows the same path means the folder tmp at the root of the current drive.
inline constexpr std::string_view kDefaultPIDFilePath = "/tmp/ferrowyn-client.pid";
inline constexpr std::string_view kPIDFileVariable = "FERROWYN_PID_FILE";
inline constexpr std::string_view kLogFileName = "ferrowyn-client.log";

// The stages. `args` are the program's arguments after its name, passed on
// unchanged to the next generation. Each returns the exit status of the
// process; the launcher and the stop command print to the console, the
// intermediate process prints nothing.
int startDaemon(const std::vector<std::string>& args);
int daemonFork2(const std::vector<std::string>& args);
int stopDaemon();

// The PID file of the running client: written by the background process
// before its client starts and removed at its orderly end. Failures are
// ignored.
void writePIDFile();
void removePIDFile();
std::string pidFilePath();

// The process id that a PID file holds: white space trimmed from both ends,
// then a decimal number (optionally signed) at the beginning, anything after
// it ignored. Nothing when there is no number or it does not fit.
std::optional<int64_t> parsePIDFileContent(std::string_view content);

// The value of the stage variable in an environment ("NAME=value" entries),
// as the process that gets the environment reads it: the first entry wins.
std::optional<std::string> stageOf(const std::vector<std::string>& env);

// `env` with every entry of the stage variable replaced by exactly one entry
// holding `stage`.
std::vector<std::string> withStage(std::vector<std::string> env, std::string_view stage);

namespace platform {

// The log file: "ferrowyn-client.log" in the temporary directory (TEMP, else
// TMP, else the platform's fallback).
std::string daemonLogPath();

enum class StartFailure { none, executable, logFile, start };

struct StartedProcess {
  int64_t pid = 0;
  StartFailure failure = StartFailure::none;
  Error err;  // when failure is not none: the platform's error text
};

// Starts the next generation of this executable: `args`, this process's
// environment with the stage variable set to `stage`, the null device as
// standard input and the log file (appended to) as standard output and
// error, a process group of its own, the working directory inherited. The
// child is let go of: nobody waits for it.
StartedProcess startNextGeneration(const std::vector<std::string>& args, std::string_view stage);

// The first step of the background process: standard input from the null
// device, standard output and error to the log file. On failure the streams
// stay as they are.
void redirectStdio();

// Asks process `pid` to terminate.
Error sendTermSignal(int64_t pid);

enum class ProcessCheck {
  ours,     // alive, this executable, and a background process (stage "2")
  notOurs,  // gone, or some other process that has the id now
  unknown,  // not ours to look at (another user's)
};
ProcessCheck checkBackgroundProcess(int64_t pid);

int64_t currentProcessId();

// Replaces the file at `path` with `content` (permissions 0644) without
// following a link that stands there.
Error replaceFile(const std::string& path, std::string_view content);

}  // namespace platform
}  // namespace ferrowyn
