#pragma once
// Linux's own process actions, used instead of the refusals when the
// configuration switches native response on: a target is opened as a pidfd,
// checked against the identity the caller observed, and signalled through
// that pidfd, so a pid that was reused in between is never signalled.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "enforce/block_linux.h"
#include "enforce/enforce.h"
#include "enforce/identity_linux.h"

namespace bw::enforce {

// A live process as the caller's process reader sees it.
struct Observed {
  bool Found = false;
  std::int64_t CreatedMs = 0;  // milliseconds since the Unix epoch; 0 when unreadable
  std::string ExePath;         // without the kernel's " (deleted)" mark
};

// The figures of /proc/<pid>/stat the actions need.
struct TaskState {
  char State = '?';         // "R", "S", "T", "Z", ...
  std::int64_t ParentPID = 0;
  std::uint64_t Flags = 0;  // the kernel's PF_* bits
};
std::optional<TaskState> parseTaskState(std::string_view stat);

struct LinuxActionOptions {
  HostPaths host;
  // The identity of a live process, as the command guard's resolver reads it.
  std::function<Observed(std::int64_t pid)> observe;
  std::int64_t self = 0;        // the agent's pid
  std::int64_t supervisor = 0;  // the process that started the agent
  // The protected set; default: one for `host`, `self` and `supervisor`
  // (no systemd units).
  std::shared_ptr<const ProtectedSet> protection;
  // How long "kill" waits for the exit, and "suspend" and "resume" for the
  // new state.
  std::chrono::milliseconds exitWait{5000};
  std::chrono::milliseconds stateWait{2000};
  // "block-network" and "unblock-network"; none: they are refused with
  // `noBlocker`.
  std::shared_ptr<NetworkBlocker> blocker;
  std::string noBlocker = "network blocking of a process is not available here";
};
ActionSet linuxActions(LinuxActionOptions options);

}  // namespace bw::enforce
