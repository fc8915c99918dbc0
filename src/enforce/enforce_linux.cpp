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

Result answer(bool ok, std::string_view action, std::int64_t pid, std::string exePath, std::string message) {
  return Result{.OK = ok, .Action = std::string(action), .PID = pid, .ExePath = std::move(exePath), .Message = std::move(message)};
}

std::string deniedMessage() {
  return "refused: the kernel denied it (EPERM): this agent's user may not act on that process";
}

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
  explicit LinuxActions(LinuxActionOptions options) : o_(std::move(options)) {
    if (!o_.protection) {
      o_.protection = std::make_shared<const ProtectedSet>(
          ProtectionOptions{
              .host = o_.host, .self = o_.self, .supervisor = o_.supervisor, .unitOf = {}, .daemons = {}});
    }
  }

  // The fixed names as given, then the process itself, pinned.
  [[nodiscard]] bool isProtected(std::int64_t pid, std::string_view name) const {
    return IsProtected(pid, name) || o_.protection->protects(pid);
  }

  Result apply(std::string_view action, std::int64_t pid, std::string_view name,
               std::optional<std::int64_t> createdMs) const {
    if (!IsKnownAction(action)) {
      return answer(false, action, pid, {}, "unknown action");
    }
    if (pid < 1) {
      return answer(false, action, pid, {}, "invalid pid");
    }
    // The fixed names on the name given; the rest of the protected set on
    // the process itself, once it is pinned (`act`).
    if (IsProtected(pid, name)) {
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
    auto pinned = pinProcess(o_.host.proc, pid);
    if (!pinned) {
      const int error = pinned.error();
      if (error == ESRCH) {
        return answer(false, action, pid, {}, "refused: no such process");
      }
      if (error == EPERM) {
        return answer(false, action, pid, {}, deniedMessage());
      }
      return answer(false, action, pid, {}, "refused: cannot open the process: " + errnoText(error));
    }
    Target& target = *pinned;
    const int pidfd = target.pidfd.get();
    // The pidfd holds the process the pid named when it was opened: if that
    // is still the observed one, every signal below reaches it and no other.
    const Observed opened = o_.observe(pid);
    if (!opened.Found || opened.CreatedMs != before.CreatedMs || opened.ExePath != before.ExePath) {
      return answer(false, action, pid, {}, "refused: the pid now belongs to another process");
    }
    // Then what it runs, opened, and the protected test on that: the process
    // and the file acted on are the ones tested.
    pinExecutable(o_.host.proc, target);
    if (o_.protection->protects(target) ||
        (action == kBlockNetwork && o_.protection->protectsExecutable(target))) {
      return answer(false, action, pid, {}, "refused: protected/critical process");
    }
    std::string exePath = target.exeLink;
    if ((action == kBlockNetwork || action == kUnblockNetwork) && !o_.blocker) {
      return answer(false, action, pid, {}, o_.noBlocker);
    }
    // The pidfd keeps the process pinned while the block is made, on the
    // executable opened above.
    if (action == kBlockNetwork) {
      return o_.blocker->block(target);
    }
    if (action == kUnblockNetwork) {
      return o_.blocker->unblock(target);
    }

    const int signo = action == kKill ? SIGKILL : action == kSuspend ? SIGSTOP : SIGCONT;
    if (sendSignal(pidfd, signo) != 0) {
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
      pollfd pfd{.fd = pidfd, .events = POLLIN, .revents = 0};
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
      const auto state = readTaskState(o_.host.proc, pid);
      return !state || isStopped(state->State) == wantStopped;
    });
    const auto state = readTaskState(o_.host.proc, pid);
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
