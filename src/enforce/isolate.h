#pragma once
// Host isolation with a dead-man switch. On a verified "host-isolate" the
// host is cut off the network except for the fleet's control host; the state
// is written to isolation.json before the network is touched, and isolation
// is lifted automatically after an absolute maximum, or early once the
// control host has been unreachable for a grace period. At start the stored
// state is recovered: an isolation whose deadline passed while the agent was
// down, or a state file that cannot be read, is lifted at once; one still in
// force is applied again where the platform lost it. The network
// changes are platform hooks; on this platform they refuse.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "enforce/enforce.h"

namespace bw::enforce {

inline constexpr std::string_view kHostIsolate = "host-isolate";
inline constexpr std::string_view kUnIsolate = "un-isolate";

inline constexpr std::chrono::hours kAbsoluteMax{2};
inline constexpr std::chrono::minutes kLostGrace{20};
inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr int kProbePort = 443;
inline constexpr std::size_t kMaxKeptAddresses = 16;
// Largest isolation.json read; a bigger one is treated as damaged.
inline constexpr std::size_t kMaxStateBytes = 64 * 1024;

// isolation.json: all five keys, always written.
struct IsolationState {
  bool Isolated = false;                // "isolated"
  std::optional<SysTime> Since;         // "since": when isolation was armed
  std::optional<SysTime> AutoReleaseAt;  // "autoReleaseAt": absolute deadline
  std::string FleetHost;                // "fleetHost": kept reachable and probed
  std::string PriorPolicy;              // "priorPolicy": firewall policy to restore
  friend bool operator==(const IsolationState&, const IsolationState&) = default;
};

// The file's text: times as RFC 3339 in the local zone with up to nine
// fraction digits, an unset time as "0001-01-01T00:00:00Z".
std::string encodeIsolationState(const IsolationState& state);
// Strict: wrong types, times that are not RFC 3339, or a value that is not an
// object are errors. Missing keys keep their empty values.
bw::Result<IsolationState> decodeIsolationState(std::string_view text);

// What a probe of the fleet's control host found.
enum class Contact {
  Reachable,  // a connection was made
  Lost,       // refused, unreachable, or no answer in time
  // This host could not try (no free descriptor, no free local port, no
  // memory): contact is neither lost nor proven.
  Unknown,
};

// The operations the isolator drives; the defaults are this platform's.
struct IsolatorHooks {
  // Applies isolation, keeping `addresses` and the agent's executable reachable.
  std::function<enforce::Result(const std::string& exePath, const std::vector<std::string>& addresses)> isolate;
  // Lifts isolation, restoring `priorPolicy`.
  std::function<enforce::Result(const std::string& priorPolicy)> unIsolate;
  std::function<bw::Result<std::vector<std::string>>(const std::string& host)> resolve;
  std::function<bool(const std::string& host, int port)> probe;
  std::function<std::string()> priorPolicy;
  // The agent's own executable; empty when it cannot be determined.
  std::function<std::string()> executable;
  // Optional, run once at the end of recovery with whether isolation is
  // then in force: removes what an earlier run may have left applied.
  std::function<void(bool isolated)> settle;
  // Optional, run at start when the stored state holds an isolation whose
  // deadline is still ahead: makes the host isolated as the state says,
  // where what `isolate` applied did not survive (a reboot clears it). Not
  // OK when that fails; the isolation is then lifted, so that the state
  // never claims an isolation the host does not have.
  std::function<enforce::Result(const IsolationState& state)> reapply;
  // Optional, asked instead of `probe`: a probe that tells a failure of this
  // host apart from lost contact. An Unknown tick neither starts nor ends an
  // outage, so a user who exhausts the agent's descriptors or local ports
  // cannot have the host released.
  std::function<Contact(const std::string& host, int port)> contact;
  // Optional: arms a release of the isolation at the absolute deadline
  // outside the agent, which fires while the agent is stopped or cannot
  // start. Armed before the network is touched (and again at start, for an
  // isolation in force); not OK refuses the isolation.
  std::function<enforce::Result(SysTime deadline)> armRelease;
  // Optional: clears what armRelease armed for `deadline`, once lifted.
  std::function<bw::Result<void>(SysTime deadline)> disarmRelease;
};
IsolatorHooks platformIsolatorHooks();

struct IsolatorSettings {
  std::filesystem::path statePath;
  const Clock* clock = nullptr;  // null: the system clock
  std::chrono::nanoseconds absoluteMax = kAbsoluteMax;
  std::chrono::nanoseconds lostGrace = kLostGrace;
  IsolatorHooks hooks = platformIsolatorHooks();
};

class Isolator {
 public:
  explicit Isolator(IsolatorSettings settings);

  // Isolates the host, keeping the host of the fleet API base URL reachable.
  // A host already isolated keeps the policy captured before the first
  // isolation and its armed deadline; a failed re-isolation leaves the
  // running isolation as it was.
  enforce::Result Isolate(std::string_view apiBaseURL);
  // Lifts isolation. When the hook fails the state stays armed, and the
  // dead-man loop tries again on its next tick.
  enforce::Result UnIsolate();
  // Recovers the stored state, then ticks every 60 s until `ctx` ends.
  void Run(Context& ctx);
  [[nodiscard]] bool IsIsolated() const;
  [[nodiscard]] IsolationState state() const;

  // The steps of Run, for tests that drive them directly.
  void recover();
  void tick();

 private:
  void recoverState();
  // Reads the state file; true when it exists but is unreadable or damaged.
  bool load();
  bw::Result<void> persist();  // with mutex_ held
  void clearState();
  void restore(const IsolationState& state, std::optional<SteadyTime> lostSince,
               std::optional<SteadyTime> releaseBy);

  const std::filesystem::path statePath_;
  const Clock& clock_;
  const std::chrono::nanoseconds absoluteMax_;
  const std::chrono::nanoseconds lostGrace_;
  const IsolatorHooks hooks_;
  // Isolate and UnIsolate one at a time, hooks included, so that a lift by
  // the dead-man loop cannot clear the state of an isolation applied beside
  // it.
  std::mutex operation_;
  mutable std::mutex mutex_;  // guards st_ and lostSince_; held while writing the file, never around a hook
  IsolationState st_;
  // First failed probe of the current outage, on the monotonic clock.
  std::optional<SteadyTime> lostSince_;
  // The armed deadline on the monotonic clock, kept beside the stored wall
  // deadline: a wall clock set back cannot stretch an isolation past the
  // absolute maximum of real time. The stored deadline is what a restart
  // recovers.
  std::optional<SteadyTime> releaseBy_;
};

// The host of a URL without port or IPv6 brackets; empty when the text is
// not a URL with a host.
std::string hostOf(std::string_view url);
// Whether a TCP connection to host:port can be made within `timeout`.
bool dialProbe(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same, telling this host's own failures (EMFILE, ENFILE, ENOBUFS,
// ENOMEM, no free local port) apart: Reachable when one of the host's
// addresses answered, Lost when every one was refused, unreachable or
// silent, Unknown otherwise.
Contact dialContact(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The system resolver's addresses of `host`, as text, without repeats.
bw::Result<std::vector<std::string>> resolveHost(const std::string& host);

}  // namespace bw::enforce
