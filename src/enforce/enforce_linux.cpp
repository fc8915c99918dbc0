// Process actions with Linux's own facilities (see enforce_linux.h).
#include "enforce/enforce_linux.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <type_traits>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"

namespace bw::enforce {
namespace {

// The kernel's flag for its own threads.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
constexpr std::int64_t kKernelThreadParent = 2;  // kthreadd

// Core daemons by command name (the kernel keeps 15 characters of it) or by
// the file name of the executable. Sorted for binary search.
constexpr std::array<std::string_view, 10> kCoreDaemons = [] {
  std::array<std::string_view, 10> names{
      "systemd",     "systemd-journald", "systemd-journal", "systemd-logind", "systemd-udevd",
      "udevd",       "dbus-daemon",      "dbus-broker",     "dbus-broker-lau", "sshd",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

bool isCoreDaemon(std::string_view name) {
  return !name.empty() && std::binary_search(kCoreDaemons.begin(), kCoreDaemons.end(), name);
}

std::filesystem::path procFile(const std::filesystem::path& proc, std::int64_t pid, const char* file) {
  return proc / std::to_string(pid) / file;
}

std::optional<TaskState> readTaskState(const std::filesystem::path& proc, std::int64_t pid) {
  auto text = readFile(procFile(proc, pid, "stat"));
  if (!text) {
    return std::nullopt;
  }
  return parseTaskState(*text);
}

// The target of /proc/<pid>/exe as the kernel gives it, " (deleted)" included.
std::string readExeLink(const std::filesystem::path& proc, std::int64_t pid) {
  const auto path = procFile(proc, pid, "exe");
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

Result answer(bool ok, std::string_view action, std::int64_t pid, std::string exePath, std::string message) {
  return Result{.OK = ok, .Action = std::string(action), .PID = pid, .ExePath = std::move(exePath), .Message = std::move(message)};
}

std::string deniedMessage() {
  return "refused: the kernel denied it (EPERM): this agent's user may not act on that process";
}

int openPidfd(std::int64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)); }

int sendSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }

// Waits, with a bound, until `done` holds; checked every few milliseconds.
template <class Done>
bool waitUntil(std::chrono::milliseconds bound, const Done& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool isStopped(char state) { return state == 'T' || state == 't'; }

class LinuxActions {
 public:
  explicit LinuxActions(LinuxActionOptions options) : o_(std::move(options)) {}

  [[nodiscard]] bool isProtected(std::int64_t pid, std::string_view name) const {
    return IsProtected(pid, name) || isLinuxProtected(o_.proc, pid, o_.self, o_.supervisor);
  }

  Result apply(std::string_view action, std::int64_t pid, std::string_view name,
               std::optional<std::int64_t> createdMs) const {
    if (!IsKnownAction(action)) {
      return answer(false, action, pid, {}, "unknown action");
    }
    if (pid < 1) {
      return answer(false, action, pid, {}, "invalid pid");
    }
    if (isProtected(pid, name)) {
      return answer(false, action, pid, {}, "refused: protected/critical process");
    }
    if ((action == kBlockNetwork || action == kUnblockNetwork) && !o_.blocker) {
      return answer(false, action, pid, {}, o_.noBlocker);
    }
    if (action == kBlockNetwork && isProtectedExecutable(o_.proc, pid, o_.self, o_.supervisor)) {
      return answer(false, action, pid, {}, "refused: protected/critical process");
    }
    return act(action, pid, createdMs);
  }

 private:
  Result act(std::string_view action, std::int64_t pid, std::optional<std::int64_t> createdMs) const {
    const Observed before = o_.observe(pid);
    if (!before.Found) {
      return answer(false, action, pid, {}, "refused: no such process");
    }
    if (createdMs && *createdMs != before.CreatedMs) {
      return answer(false, action, pid, {}, "refused: the pid now belongs to another process");
    }
    const UniqueFd pidfd(openPidfd(pid));
    if (pidfd.get() < 0) {
      if (errno == ESRCH) {
        return answer(false, action, pid, {}, "refused: no such process");
      }
      if (errno == EPERM) {
        return answer(false, action, pid, {}, deniedMessage());
      }
      return answer(false, action, pid, {}, "refused: cannot open the process: " + errnoText(errno));
    }
    // The pidfd holds the process the pid named when it was opened: if that
    // is still the observed one, every signal below reaches it and no other.
    const Observed opened = o_.observe(pid);
    if (!opened.Found || opened.CreatedMs != before.CreatedMs || opened.ExePath != before.ExePath) {
      return answer(false, action, pid, {}, "refused: the pid now belongs to another process");
    }
    std::string exePath = readExeLink(o_.proc, pid);
    // The pidfd keeps the pid from being reused while the block is made.
    if (action == kBlockNetwork) {
      return o_.blocker->block(pid);
    }
    if (action == kUnblockNetwork) {
      return o_.blocker->unblock(pid);
    }

    const int signo = action == kKill ? SIGKILL : action == kSuspend ? SIGSTOP : SIGCONT;
    if (sendSignal(pidfd.get(), signo) != 0) {
      if (errno == EPERM) {
        return answer(false, action, pid, std::move(exePath), deniedMessage());
      }
      if (errno == ESRCH) {
        return answer(false, action, pid, std::move(exePath), "refused: no such process");
      }
      return answer(false, action, pid, std::move(exePath), "signal failed: " + errnoText(errno));
    }
    if (action == kKill) {
      // The pidfd becomes readable once the process has exited.
      pollfd pfd{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
      int ready = 0;
      const auto deadline = std::chrono::steady_clock::now() + o_.exitWait;
      do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      if (ready != 1) {
        return answer(false, action, pid, std::move(exePath),
                      "kill signal sent, but the process had not exited after " + formatWait(o_.exitWait));
      }
      return answer(true, action, pid, std::move(exePath), "process killed");
    }
    const bool wantStopped = action == kSuspend;
    const bool reached = waitUntil(o_.stateWait, [&] {
      const auto state = readTaskState(o_.proc, pid);
      return !state || isStopped(state->State) == wantStopped;
    });
    const auto state = readTaskState(o_.proc, pid);
    if (!state) {
      return answer(false, action, pid, std::move(exePath), "the process exited");
    }
    if (!reached) {
      return answer(false, action, pid, std::move(exePath),
                    std::string(wantStopped ? "stop" : "continue") + " signal sent, but the process state is still " +
                        std::string(1, state->State));
    }
    return answer(true, action, pid, std::move(exePath), wantStopped ? "process suspended" : "process resumed");
  }

  static std::string formatWait(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + "s" : std::to_string(wait.count()) + "ms";
  }

  LinuxActionOptions o_;
};

}  // namespace

std::optional<TaskState> parseTaskState(std::string_view stat) {
  // "pid (comm) S ppid pgrp session tty tpgid flags ...": the name may hold
  // blanks and parentheses, so the fields start after the last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const auto fields = splitFields(stat.substr(close + 1));
  if (fields.size() < 7 || fields[0].size() != 1) {
    return std::nullopt;
  }
  TaskState out;
  out.State = fields[0][0];
  const auto number = [](std::string_view text, auto& value) {
    if (text.empty()) {
      return false;
    }
    value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + static_cast<std::remove_reference_t<decltype(value)>>(c - '0');
    }
    return true;
  };
  if (!number(fields[1], out.ParentPID) || !number(fields[6], out.Flags)) {
    return std::nullopt;
  }
  return out;
}

bool isLinuxProtected(const std::filesystem::path& proc, std::int64_t pid, std::int64_t self, std::int64_t supervisor) {
  if (pid == 1 || pid == self || (supervisor > 0 && pid == supervisor)) {
    return true;
  }
  if (const auto state = readTaskState(proc, pid)) {
    if ((state->Flags & kKernelThreadFlag) != 0 || state->ParentPID == kKernelThreadParent || pid == kKernelThreadParent) {
      return true;
    }
  }
  if (auto comm = readFile(procFile(proc, pid, "comm"))) {
    if (isCoreDaemon(trimSpace(*comm))) {
      return true;
    }
  }
  const std::string exe(withoutDeletedMark(readExeLink(proc, pid)));
  return isCoreDaemon(std::filesystem::path(exe).filename().string());
}

bool isProtectedExecutable(const std::filesystem::path& proc, std::int64_t pid, std::int64_t self,
                           std::int64_t supervisor) {
  struct stat target {};
  if (::stat(procFile(proc, pid, "exe").c_str(), &target) != 0) {
    return false;
  }
  for (const std::int64_t other : {std::int64_t{1}, self, supervisor}) {
    struct stat st {};
    if (other > 0 && ::stat(procFile(proc, other, "exe").c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      return true;
    }
  }
  const std::string exe(withoutDeletedMark(readExeLink(proc, pid)));
  return isCoreDaemon(std::filesystem::path(exe).filename().string());
}

ActionSet linuxActions(LinuxActionOptions options) {
  auto actions = std::make_shared<const LinuxActions>(std::move(options));
  return ActionSet{.apply = [actions](std::string_view action, std::int64_t pid, std::string_view name,
                                      std::optional<std::int64_t> createdMs) {
                     return actions->apply(action, pid, name, createdMs);
                   },
                   .isProtected = [actions](std::int64_t pid, std::string_view name) {
                     return actions->isProtected(pid, name);
                   }};
}

}  // namespace bw::enforce
