/*
 * Starts a program as a forked child whose environment is this process's environment with the
 * options' overrides applied. Its stdin is /dev/null, and its stdout and stderr go to temporary
 * files. Child owns the pid and both files: wait() reaps the child with a deadline and collects
 * its status and output, and the destructor kills and reaps a child that was never reaped, then
 * removes the files. run and runAgent join those two steps, and runningFrom and goneOrZombie
 * inspect /proc.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace bw::testing {
namespace {

// Makes an empty file with a unique name in the temp directory and returns its path. The
// descriptor is closed at once because the child reopens the file by path.
std::string tempFile(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("bw-") + tag + "-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  ::close(fd);
  return pattern;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options)
    : outPath_(tempFile("out")), errPath_(tempFile("err")) {
  // A map lets a later entry of the same name replace an earlier one and yields the variables
  // sorted by name; entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) {
      env[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  // A value adds or replaces the variable, while std::nullopt removes it; removing a variable that
  // is absent does nothing.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) {
    envText.push_back(name + "=" + value);
  }
  // envp and argv point into envText and argText, which must stay alive and unchanged until
  // execve. Both arrays end with the null pointer that execve needs.
  std::vector<char*> envp;
  for (auto& text : envText) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  // With launcher {"/l", "a"}, program "/p" and args {"-v"}, argv is /l a /p -v and the file
  // executed is /l. With no launcher, the file executed is program itself.
  std::vector<std::string> argText = options.launcher;
  argText.push_back(program);
  argText.insert(argText.end(), args.begin(), args.end());
  const std::string executable = options.launcher.empty() ? program : options.launcher.front();
  std::vector<char*> argv;
  for (auto& text : argText) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  // All strings and arrays are built before fork, so between fork and execve the child only makes
  // system calls.
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The output files are opened without O_CREAT because tempFile already made them; O_TRUNC
    // empties them.
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    // With closeStdout the program starts with descriptor 1 closed rather than redirected, and
    // out() then stays empty.
    if (options.closeStdout) {
      ::close(STDOUT_FILENO);
    } else {
      const int out = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC);
      ::dup2(out, STDOUT_FILENO);
    }
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(err, STDERR_FILENO);
    // Exit status 126 marks a failed chdir and 127 a failed execve, which a test sees in
    // Finished.exitStatus.
    if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(executable.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

// Kills with SIGKILL and reaps a child that wait() never reaped, so no process or zombie outlives
// the Child. The output files are removed in either case.
Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::string Child::out() const { return readText(outPath_); }

// Rereads the whole stdout file every 10 ms, so the text is found even when the child wrote it in
// several pieces. Returns false once the deadline passes without a match.
bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls with WNOHANG every 5 ms. At the deadline the child is killed and a blocking waitpid
// collects its status, so a late child ends with signal 9 and exitStatus -1.
Finished Child::wait(std::chrono::milliseconds limit) {
  Finished result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set on both paths, so the destructor never signals a pid that has already been reaped and may
  // now belong to another process.
  reaped_ = true;
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // Read after the exit, so the files hold everything the child wrote.
  result.out = readText(outPath_);
  result.err = readText(errPath_);
  return result;
}

Finished run(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  Child child(program, args, options);
  return child.wait();
}

Finished runAgent(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run(agentBinary(), args, options);
}

// Scans the numeric /proc entries and compares each exe link with `exe` as a path. An entry whose
// link cannot be read, such as a process that has vanished, sets linkError and is skipped.
std::vector<pid_t> runningFrom(const std::filesystem::path& exe) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path() / "exe", linkError) == exe && !linkError) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// An empty read means the process is gone. The state letter is looked for after the last ')',
// because the command name in parentheses may itself contain ')' or spaces; "7 (a) b) Z 1" still
// counts as a zombie.
bool goneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
}

}  // namespace bw::testing
