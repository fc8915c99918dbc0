/*
 * Decides whether a directive's action may run against its target. An action is first sorted into
 * covered or not; covered actions that aim at a process are tested against the caller's
 * protected-process callback and the business-critical entries, and every covered action that gets
 * past those tests then asks the breaker for a slot. The breaker keeps the times of granted
 * actions in a deque and drops the expired ones before counting, so its state changes only inside
 * allow(). Because the breaker is asked last, a target refused by the protected or critical tests
 * leaves the count untouched.
 */
#include "command/floor.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace bw::command {
namespace {

constexpr std::array<std::string_view, 7> kResponseActions = {
    "kill", "host-isolate", "un-isolate", "session-logoff", "session-disconnect", "disable-account", "quarantine-file",
};

constexpr std::array<std::string_view, 5> kProcessActions = {"kill", "suspend", "resume", "block-network",
                                                             "unblock-network"};

// Exact, case-sensitive match against the five process-action words; Check consults it only when
// CoversProcessActions is set.
bool isProcessAction(std::string_view action) {
  return std::find(kProcessActions.begin(), kProcessActions.end(), action) != kProcessActions.end();
}

constexpr std::string_view kPublisherPrefix = "publisher:";
constexpr std::string_view kPathPrefix = "path:";

// Trims, then lower-cases, so entries and subjects compare regardless of surrounding blanks or
// case; e.g. "  Sshd " folds to "sshd".
std::string folded(std::string_view text) { return lowerUnicode(trimSpace(text)); }

// An empty part or subject is no match, so an entry of only "path:" does not match every path.
bool contains(std::string_view subject, std::string_view part) {
  return !part.empty() && !subject.empty() && subject.find(part) != std::string_view::npos;
}

}  // namespace

bool isResponseAction(std::string_view action) {
  for (const std::string_view word : kResponseActions) {
    if (action == word) {
      return true;
    }
  }
  return false;
}

bool isNodeAction(std::string_view action) { return action == "host-isolate" || action == "un-isolate"; }

bool Breaker::allow() {
  const SteadyTime t = clock_->steady();
  const SteadyTime cutoff = t - window_;
  // Times at or before t - window are dropped: with a 60 s window, an action granted at 0 s stops
  // counting at exactly 60 s.
  while (!events_.empty() && events_.front() <= cutoff) {
    events_.pop_front();
  }
  // With max 5, a sixth request while five granted times remain inside the window is refused.
  if (static_cast<std::int64_t>(events_.size()) >= max_) {
    return false;
  }
  events_.push_back(t);
  return true;
}

bool matchesCritical(const std::vector<std::string>& entries, std::string_view name, std::string_view path,
                     std::string_view publisher) {
  const std::string subjectName = folded(name);
  const std::string subjectPath = folded(path);
  const std::string subjectPublisher = folded(publisher);
  for (const std::string& raw : entries) {
    const std::string entry = folded(raw);
    // The entry has already been folded, so the prefixes below also match "PATH:" or " Publisher:"
    // as written by an operator.
    if (entry.empty()) {
      continue;
    }
    const std::string_view view(entry);
    // The rest after a prefix is taken as it is, blanks included.
    if (view.starts_with(kPublisherPrefix)) {
      if (contains(subjectPublisher, view.substr(kPublisherPrefix.size()))) {
        return true;
      }
    } else if (view.starts_with(kPathPrefix)) {
      if (contains(subjectPath, view.substr(kPathPrefix.size()))) {
        return true;
      }
    } else if (contains(subjectName, view)) {
      return true;
    }
  }
  return false;
}

Verdict Floor::Check(std::string_view action, const TargetIdentity& target, std::string_view name, std::string_view path,
                   std::string_view publisher) {
  // Covered means a response action, or a process action while CoversProcessActions is set; every
  // other word returns success here.
  if (!isResponseAction(action) && !(CoversProcessActions && isProcessAction(action))) {
    return {};
  }
  // Host isolation aims at no process, so it skips the protected and critical tests but still goes
  // through the breaker.
  if (!isNodeAction(action)) {
    if (Protected && Protected(target.PID, name)) {
      return std::unexpected(Refusal::FloorProtected);
    }
    if (matchesCritical(BusinessCritical, name, path, publisher)) {
      return std::unexpected(Refusal::FloorProtected);
    }
  }
  // A Floor built without a breaker does not rate-limit covered actions.
  if (breaker && !breaker->allow()) {
    return std::unexpected(Refusal::CircuitOpen);
  }
  return {};
}

Floor serviceFloor(std::function<bool(std::int64_t, std::string_view)> isProtected,
                   std::vector<std::string> businessCritical, const Clock& clock, bool coversProcessActions) {
  // The breaker holds a pointer to clock, so clock must outlive the returned Floor.
  return Floor{.Protected = std::move(isProtected),
               .BusinessCritical = std::move(businessCritical),
               .breaker = Breaker(kBreakerMax, kBreakerWindow, clock),
               .CoversProcessActions = coversProcessActions};
}

}  // namespace bw::command
