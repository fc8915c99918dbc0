#pragma once
// Starts the agent binary (or any program) as a child process for
// end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bw::testing {

// Path of the agent binary under test.
inline const char* agentBinary() { return BW_AGENT_BINARY; }
// The same agent built with the test build settings (see tests/CMakeLists.txt).
inline const char* testAgentBinary() { return BW_TEST_AGENT_BINARY; }

struct ProcessOptions {
  // Variables set (or, with std::nullopt, removed) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string workingDir;
  bool closeStdout = false;
  // Words the program is run through, the first an absolute path that execs
  // the rest (for example {"/usr/sbin/ip", "netns", "exec", name}); the pid
  // stays the program's.
  std::vector<std::string> launcher;
};

struct Finished {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A running child with its output collected into files.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Output written so far.
  [[nodiscard]] std::string out() const;
  // Waits up to `limit` for `text` to appear on standard output.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits up to `limit` for the exit; kills the child when it is late.
  Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  bool reaped_ = false;
};

// Runs a program to completion.
Finished run(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
// Runs the agent binary to completion.
Finished runAgent(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Pids of the processes started from `exe` as it is now (a process whose
// file was replaced since reads "<exe> (deleted)" and is not counted).
std::vector<pid_t> runningFrom(const std::filesystem::path& exe);
// True when `pid` has ended (gone, or a zombie not yet reaped).
bool goneOrZombie(pid_t pid);

}  // namespace bw::testing
