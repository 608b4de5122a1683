// The real client binary run as a child process, with its standard output
// and error captured through pipes. The destructor kills (by id) and reaps a
// child that is still running, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ferrowyn::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` (after the program name) and `env` entries
  // added to this process's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo);

  // Waits for the child to end, at most `within`; returns its exit status, or
  // nothing when it is still running (or ended by a signal: then -signo).
  std::optional<int> wait(std::chrono::milliseconds within);

  // Everything written so far (complete after wait()).
  const std::string& out();
  const std::string& err();

 private:
  void drain();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
};

}  // namespace ferrowyn::testing
