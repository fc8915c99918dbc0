#pragma once
// Actions against a single process, requested by the local dashboard, the
// fleet's process actions and verified signed directives. A request is
// validated, refused for protected processes and otherwise handed to this
// platform's process-control hook.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bw::enforce {

// The action words (exact, case-sensitive).
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kSuspend = "suspend";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kBlockNetwork = "block-network";
inline constexpr std::string_view kUnblockNetwork = "unblock-network";

bool IsKnownAction(std::string_view action);

// The outcome of one process action or host-isolation step.
struct Result {
  bool OK = false;
  std::string Action;    // as requested
  std::int64_t PID = 0;  // as requested; 0 for host isolation
  // The target's executable; for a successful "block-network" or
  // "unblock-network" the executable whose network access changed.
  std::string ExePath;
  std::string Message;
  friend bool operator==(const Result&, const Result&) = default;
};

// {"ok", "action", "pid", "exePath" (omitted when empty), "message" (omitted
// when empty)}.
json::Record Encode(const Result& result);

// The answer of the dashboard's process-action endpoint: all five keys,
// sorted.
json::Map Answer(const Result& result);

// The body of a dashboard process action.
struct ActionRequest {
  std::int64_t PID = 0;
  std::string Action;
  std::string Name;
};
// The first JSON value of `body` as a request; nothing when it is not an
// object of the right types, the pid is 0 or less, or the action is empty.
std::optional<ActionRequest> ReadActionRequest(std::string_view body);

// Whether the process is protected: pids 0 to 4 and below, the agent's own
// pid, and the fixed set of system process names (the given name, trimmed
// and lower-cased; never one read from the system).
bool IsProtected(std::int64_t pid, std::string_view name);

// Runs `action` against the process; every outcome, refusals included, is in
// the result. Checks, in order: the word, the pid, protection, then the
// platform hook.
Result Apply(std::string_view action, std::int64_t pid, std::string_view name);

// The process actions one run uses, chosen once at start: the refusals
// above, or this platform's own (enforce_linux.h) when the configuration
// switches them on.
struct ActionSet {
  // As `Apply`. `createdMs`, when given, is the creation time (milliseconds
  // since the Unix epoch) the caller already checked the target against.
  std::function<Result(std::string_view action, std::int64_t pid, std::string_view name,
                       std::optional<std::int64_t> createdMs)>
      apply;
  // The protected-process test; the command guard's floor uses the same.
  std::function<bool(std::int64_t pid, std::string_view name)> isProtected;
};
// `Apply` and `IsProtected` above.
ActionSet refusingActions();

}  // namespace bw::enforce
