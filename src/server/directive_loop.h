#pragma once
// The fleet directive loop: fetches the fleet's pending-directive document,
// takes over its pacing and carries out what it asks, strictly one step and
// one action after another: user tags, unsigned process actions (destructive
// words refused), signed actions through the command guard, categorisation
// rules, the health-watch list, an update request, and the snapshot uploads
// at their own interval.
//
// Everything the loop touches outside itself comes in through
// `DirectiveDeps`, so that tests drive passes on a fake clock with a fake
// fleet; the server builds the real one (Server::connectionsLoop).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collect/connections.h"
#include "collect/process.h"
#include "command/guard.h"
#include "command/target.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "enforce/enforce.h"
#include "https/https.h"
#include "store/store.h"
#include "subscriber/subscriber.h"
#include "updater/updater.h"

namespace bw::subscriber {
class RunControl;
}  // namespace bw::subscriber

namespace bw::server {

// Pacing before the fleet says otherwise.
inline constexpr std::chrono::seconds kDefaultCheckInterval{300};
inline constexpr std::chrono::seconds kDefaultUploadInterval{900};

// The unsigned action words that are refused because they need a signature
// (exact, case-sensitive).
bool isDestructiveAction(std::string_view action);
// The unsigned action that uploads the connection and process snapshots.
inline constexpr std::string_view kEvidenceSnapshot = "evidence-snapshot";

// The fleet calls of the loop. Each takes the session of the pass it
// belongs to, whose kept-alive connection the calls of one pass share.
struct DirectiveFleet {
  std::function<Result<std::optional<subscriber::ConnectionsDirective>>(const Context&, https::Session&)> fetch;
  std::function<Result<void>(const Context&, https::Session&, const collect::ConnectionsSnapshot&)>
      uploadConnections;
  std::function<Result<void>(const Context&, https::Session&, const collect::ProcessesResponse&)> uploadProcesses;
  std::function<Result<void>(const Context&, https::Session&, const store::AggSample&)> uploadMetrics;
  std::function<void(const Context&, https::Session&, const std::string& id, bool ok, const std::string& message)>
      reportAction;
  std::function<void(const Context&, https::Session&, const std::string& directiveId, bool ok,
                     const std::string& message)>
      reportSigned;
};
// The fleet link of `cfg` (subscriber/subscriber.h); `clock` gives the
// metrics upload its fallback hour.
DirectiveFleet fleetLink(const config::Config& cfg, const Clock& clock);

// A fleet-requested update: the release check, and the apply step that
// runs only when a newer version was found.
struct UpdateSteps {
  std::function<Result<updater::Result>(const Context&)> check;
  std::function<Result<void>(const updater::Result&)> apply;
};
// Check against the built-in origin with version "0.6.0"; ApplyUpdateNow on
// a background context that the service's shutdown does not cancel.
// `run` is how this agent takes part in the swap (its run mode and supervisor).
UpdateSteps builtInUpdate(std::shared_ptr<subscriber::RunControl> run);

// What a pass works on besides the fleet.
struct DirectiveDeps {
  DirectiveFleet fleet;
  store::Store& store;
  const Clock& clock;
  // The connection snapshot from the given user tags and the stored rules.
  std::function<collect::ConnectionsSnapshot(const collect::TagMap&)> connections;
  // The process list (default limit) marking the given blocked executables.
  std::function<collect::ProcessesResponse(const collect::BlockedSet&)> processes;
  // The process action of this platform.
  std::function<enforce::Result(std::string_view action, std::int64_t pid, std::string_view name)> apply;
  // A signed process action, given the creation time the guard checked the
  // target against. Unset: `apply`.
  std::function<enforce::Result(std::string_view action, std::int64_t pid, std::string_view name,
                                std::int64_t createdMs)>
      applyChecked;
  // Whether the five process-action words, like the destructive ones, are
  // refused when they arrive unsigned.
  bool processActionsSigned = false;
  std::function<enforce::Result(std::string_view apiBaseURL)> isolate;
  std::function<enforce::Result()> unIsolate;
  // The fleet endpoint isolation keeps reachable.
  std::string apiBaseURL;
  command::TargetResolver resolveTarget;
  // Hands a health configuration to the running engine and saves it.
  std::function<void(std::vector<config::WatchSvc>, std::vector<config::WatchTask>, std::int64_t)> applyHealth;
  UpdateSteps update;
};

// The guard of an enrolled agent and the operation that closes its ledger.
struct BuiltGuard {
  std::unique_ptr<command::Guard> guard;  // null when not enrolled
  std::function<void()> close;
};
// Not enrolled: no guard, a close that does nothing. No anchor pinned (or
// one that does not decode): the refusal word as the error. Otherwise the
// guard over the SQLite ledger at CommandDBPath (in memory when it cannot be
// opened), with the protected-process test and the business-critical list
// read once.
Result<BuiltGuard> buildCommandGuard(const config::Config& cfg);
// What the run's process-action set asks of the floor.
struct GuardFloorChoice {
  // The protected-process test.
  std::function<bool(std::int64_t pid, std::string_view name)> isProtected = enforce::IsProtected;
  // Whether the five process-action words go through the floor and breaker.
  bool coversProcessActions = false;
};
// The same with the anchor, the ledger path and the floor's clock given.
Result<BuiltGuard> buildCommandGuardWith(const config::Config& cfg, std::string_view anchorText,
                                         const std::filesystem::path& ledgerPath, const Clock& clock,
                                         const GuardFloorChoice& floor = {});

// The signed directive the guard checks, field for field from the fleet's.
command::SignedDirective toSignedDirective(const subscriber::SignedAction& action);

class DirectiveLoop {
 public:
  // `guard` may be null: signed actions are then skipped without a word.
  DirectiveLoop(DirectiveDeps deps, BuiltGuard guard);
  ~DirectiveLoop();
  DirectiveLoop(const DirectiveLoop&) = delete;
  DirectiveLoop& operator=(const DirectiveLoop&) = delete;

  // Passes until `ctx` is cancelled, each followed by a wait of the check
  // interval then in force; closes the guard's ledger on the way out.
  void run(const Context& ctx);
  // One pass, with a session of its own for its fleet calls. False when the
  // fetch failed or brought no document (nothing was changed or uploaded).
  bool pass(const Context& ctx);

  // The signed actions of a document, their reports over `session` (or, in
  // the first form, over a session of their own).
  void applySignedActions(const Context& ctx, const std::vector<subscriber::SignedAction>& actions);
  void applySignedActions(const Context& ctx, https::Session& session,
                          const std::vector<subscriber::SignedAction>& actions);

  [[nodiscard]] std::chrono::seconds checkInterval() const { return checkInterval_; }
  [[nodiscard]] std::chrono::seconds uploadInterval() const { return uploadInterval_; }
  // Whether a fleet-requested update is running now.
  [[nodiscard]] bool updateRunning() const;

 private:
  struct UpdateTask;

  void applyUnsigned(const Context& ctx, https::Session& session, const subscriber::ProcessActionDirective& action);
  void requestUpdate();
  // The connection snapshot's upload result, then the process list's.
  std::pair<Result<void>, Result<void>> uploadSnapshots(const Context& ctx, https::Session& session);
  void updateBlocked(const enforce::Result& result);

  DirectiveDeps deps_;
  BuiltGuard guard_;
  std::chrono::seconds checkInterval_ = kDefaultCheckInterval;
  std::chrono::seconds uploadInterval_ = kDefaultUploadInterval;
  std::optional<SteadyTime> lastUpload_;  // none: never
  // Shared with a running update task, which may outlive the loop.
  std::shared_ptr<UpdateTask> update_;
};

}  // namespace bw::server
