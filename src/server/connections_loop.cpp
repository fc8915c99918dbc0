// The fleet directive loop (see directive_loop.h).

#include <array>
#include <exception>
#include <thread>
#include <utility>

#include "applog/applog.h"
#include "core/build_info.h"
#include "core/text.h"
#include "enforce/isolate.h"
#include "server/directive_loop.h"
#include "subscriber/monitor.h"

namespace bw::server {
namespace {

// Carries out the fleet directive loop and builds its fleet link, update steps and signed
// directives. Each pass opens one session, fetches the directive document and, when one arrives,
// adopts its intervals and then, in order, applies tag updates, unsigned actions, signed actions
// through the guard, categorisation rules, the health configuration and an update request,
// finishing with snapshot and metrics uploads when asked for or due. `run` repeats passes with a
// wait of the current check interval between them, then cancels any update check and closes the
// ledger. A requested update runs on a detached thread that shares the `UpdateTask` through a
// shared_ptr, so it may outlive the loop.
std::string_view okWord(bool ok) { return ok ? "true" : "false"; }

// Copies each rule's match type, value and tags in the fleet's order.
std::vector<store::Rule> storeRules(const std::vector<rules::Rule>& rules) {
  std::vector<store::Rule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    out.push_back(store::Rule{rule.MatchType, rule.MatchValue, rule.Tags});
  }
  return out;
}

}  // namespace

// Exact, case-sensitive comparison against seven words: "Kill" or "kill " does not match.
bool isDestructiveAction(std::string_view action) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "kill", "host-isolate", "un-isolate", "session-logoff", "disable-account", "quarantine-file", "session-disconnect"};
  for (const auto word : kWords) {
    if (action == word) {
      return true;
    }
  }
  return false;
}

// The lambdas capture pointers to `cfg` and `clock`, so both must outlive the returned fleet link
// and every copy of it.
DirectiveFleet fleetLink(const config::Config& cfg, const Clock& clock) {
  const config::Config* c = &cfg;
  const Clock* k = &clock;
  return DirectiveFleet{
      .fetch = [c](const Context& ctx,
                   https::Session& session) { return subscriber::FetchConnectionsDirective(ctx, *c, &session); },
      .uploadConnections =
          [c](const Context& ctx, https::Session& session, const collect::ConnectionsSnapshot& s) {
            return subscriber::UploadConnections(ctx, *c, s, &session);
          },
      .uploadProcesses =
          [c](const Context& ctx, https::Session& session, const collect::ProcessesResponse& p) {
            return subscriber::UploadProcesses(ctx, *c, p, &session);
          },
      .uploadMetrics =
          [c, k](const Context& ctx, https::Session& session, const store::AggSample& agg) {
            // Unpacks the aggregated sample's timestamp, process count, CPU, memory and network
            // into the upload call.
            return subscriber::UploadMetrics(ctx, *c, agg.TS, agg.Procs, agg.CPU, agg.Mem, agg.Net, *k, &session);
          },
      .reportAction =
          [c](const Context& ctx, https::Session& session, const std::string& id, bool ok,
              const std::string& message) { subscriber::ReportActionResult(ctx, *c, id, ok, message, &session); },
      .reportSigned =
          [c](const Context& ctx, https::Session& session, const std::string& id, bool ok,
              const std::string& message) { subscriber::ReportSignedResult(ctx, *c, id, ok, message, &session); },
  };
}

UpdateSteps builtInUpdate(std::shared_ptr<subscriber::RunControl> run) {
  return UpdateSteps{
      .check = [](const Context& ctx) { return updater::Check(ctx, "", build::kAgentVersion); },
      .apply =
          [run = std::move(run)](const updater::Result& result) {
            // Not the service's context: shutting the service down must not
            // interrupt a swap in progress.
            static const Context kBackground;
            // The function-local static is constructed once, in a thread-safe way, and shared by
            // every apply; the lambda owns `run`, keeping the run control alive as long as any
            // copy of these steps exists.
            return subscriber::ApplyUpdateNow(kBackground, result, *run);
          },
  };
}

command::SignedDirective toSignedDirective(const subscriber::SignedAction& action) {
  // A field-for-field copy, signature included; the guard alone judges whether it verifies.
  return command::SignedDirective{
      .DirectiveID = action.DirectiveID,
      .TargetAgentGUID = action.TargetAgentGUID,
      .EnrollEpoch = action.EnrollEpoch,
      .Counter = action.Counter,
      .Nonce = action.Nonce,
      .IssuedAt = action.IssuedAt,
      .Expiry = action.Expiry,
      .Action = action.Action,
      .Args = action.Args,
      .Target = command::TargetIdentity{.PID = action.TargetIdentity.PID,
                                        .StartTimeUnixMs = action.TargetIdentity.StartTimeUnixMs,
                                        .ImageSha256 = action.TargetIdentity.ImageSha256,
                                        .Name = action.TargetIdentity.Name},
      .Sig = action.Sig,
  };
}

// A fleet-requested update in flight. It holds its own context, which the
// loop cancels when it ends, so that a check still running then stops; the
// apply step that follows a successful check is not cancelled.
struct DirectiveLoop::UpdateTask {
  // Cancelled by the destructor and at the end of `run`, which stops a check still in progress.
  Context ctx;
  // Set by `requestUpdate` through an exchange and cleared by the update thread when it finishes.
  std::atomic<bool> running{false};
};

DirectiveLoop::DirectiveLoop(DirectiveDeps deps, BuiltGuard guard)
    : deps_(std::move(deps)), guard_(std::move(guard)), update_(std::make_shared<UpdateTask>()) {
  // Calling an empty std::function throws, so an empty close is replaced here to keep the close in
  // `run` from throwing.
  if (!guard_.close) {
    guard_.close = [] {};
  }
}

// Cancels the update context even when `run` never ran; the task object itself lives on through
// the update thread's shared_ptr.
DirectiveLoop::~DirectiveLoop() { update_->ctx.cancel(); }

bool DirectiveLoop::updateRunning() const { return update_->running.load(); }

// The pass comes before the wait, and the interval is read anew each time, so a document that sets
// a new check interval governs the very next wait; a wait that returns true ends the loop without
// another pass.
void DirectiveLoop::run(const Context& ctx) {
  while (true) {
    pass(ctx);
    if (deps_.clock.waitFor(ctx, checkInterval_)) {
      break;
    }
  }
  update_->ctx.cancel();
  guard_.close();
}

bool DirectiveLoop::pass(const Context& ctx) {
  // The pass's fleet calls share one kept-alive connection, closed when the
  // pass ends.
  https::Session session;
  auto fetched = deps_.fleet.fetch(ctx, session);
  // A fetch error or an empty answer leaves the intervals, tags, rules and upload time exactly as
  // they were.
  if (!fetched || !fetched->has_value()) {
    return false;
  }
  const subscriber::ConnectionsDirective& doc = **fetched;

  // Values below 1 are ignored; otherwise the new interval comes from `clampedSeconds`, given the
  // interval currently in force.
  if (doc.CheckIntervalSec >= 1) {
    checkInterval_ = clampedSeconds(doc.CheckIntervalSec, checkInterval_);
  }
  if (doc.UploadIntervalSec >= 1) {
    uploadInterval_ = clampedSeconds(doc.UploadIntervalSec, uploadInterval_);
  }

  for (const auto& update : doc.TagUpdates) {
    // An empty tag list deletes the host's tags rather than storing an empty set; store failures
    // are logged and skipped.
    if (update.Tags.empty()) {
      ignore(deps_.store.DeleteTags(update.RemoteHost), "delete fleet tags");
    } else {
      ignore(deps_.store.SetTags(update.RemoteHost, update.Tags), "set fleet tags");
    }
  }

  for (const auto& action : doc.ProcessActions) {
    applyUnsigned(ctx, session, action);
  }

  // Without a guard the signed actions are skipped without any report.
  if (guard_.guard) {
    applySignedActions(ctx, session, doc.SignedActions);
  }

  // Runs on every pass that gets a document, whatever its rule list holds.
  ignore(deps_.store.SetRules(storeRules(doc.Rules)), "replace categorisation rules");

  if (auto health = subscriber::ParsedHealthConfig(doc); health.present) {
    deps_.applyHealth(std::move(health.config.WatchedServices), std::move(health.config.WatchedTasks),
                      health.config.PollSeconds);
  }

  if (doc.UpdateRequested) {
    // Only starts a background task, so the pass never waits on an update.
    requestUpdate();
  }

  // Example: with a 900 s upload interval and the last successful upload 800 s ago, nothing is
  // uploaded unless the document asks for a refresh. Only a successful connections upload moves
  // `lastUpload_`, so a failed one is retried on the next pass.
  const bool due = !lastUpload_ || deps_.clock.steady() - *lastUpload_ >= uploadInterval_;
  if (doc.RefreshConnections || due) {
    if (uploadSnapshots(ctx, session).first) {
      lastUpload_ = deps_.clock.steady();
    }
    // Metrics go up whenever this branch runs, whether or not the snapshots did; a store error or
    // the lack of any aggregate skips them.
    if (auto agg = deps_.store.LatestAgg(); agg && agg->has_value()) {
      ignore(deps_.fleet.uploadMetrics(ctx, session, **agg), "upload metrics");
    }
  }
  return true;
}

std::pair<Result<void>, Result<void>> DirectiveLoop::uploadSnapshots(const Context& ctx, https::Session& session) {
  // Without readable tags the snapshot is built from an empty tag map; both uploads are attempted
  // even when the first fails.
  auto tags = deps_.store.GetAllTags();
  auto connections =
      deps_.fleet.uploadConnections(ctx, session, deps_.connections(tags ? *tags : collect::TagMap{}));
  auto processes = deps_.fleet.uploadProcesses(ctx, session, deps_.processes(deps_.store.GetBlocked()));
  return {std::move(connections), std::move(processes)};
}

void DirectiveLoop::applyUnsigned(const Context& ctx, https::Session& session,
                                  const subscriber::ProcessActionDirective& action) {
  // Destructive words are always refused unsigned; when process actions must be signed, every
  // action `IsKnownAction` accepts is refused as well. The refusal is reported without anything
  // being applied.
  if (isDestructiveAction(action.Action) || (deps_.processActionsSigned && enforce::IsKnownAction(action.Action))) {
    applog::info("refusing unsigned destructive action {} pid={}: COMMAND_UNSIGNED", quote(action.Action),
                 action.PID);
    deps_.fleet.reportAction(ctx, session, action.ID, false, "COMMAND_UNSIGNED");
    return;
  }
  if (action.Action == kEvidenceSnapshot) {
    auto [connections, processes] = uploadSnapshots(ctx, session);
    applog::info("fleet evidence-snapshot collected (dir={})", action.ID);
    // One successful upload out of the two counts as success; the failure message then carries the
    // connections error.
    if (!connections && !processes) {
      // Nothing reached the fleet: say so rather than claim an upload.
      deps_.fleet.reportAction(ctx, session, action.ID, false,
                               "evidence snapshot upload failed: " + connections.error().message());
      return;
    }
    deps_.fleet.reportAction(ctx, session, action.ID, true, "evidence snapshot uploaded");
    return;
  }
  // Any other word goes straight to the platform, and its result updates the blocked set before it
  // is reported.
  const enforce::Result result = deps_.apply(action.Action, action.PID, action.Name);
  updateBlocked(result);
  applog::info("fleet process action {} pid={} ok={}: {}", quote(action.Action), action.PID, okWord(result.OK),
               result.Message);
  deps_.fleet.reportAction(ctx, session, action.ID, result.OK, result.Message);
}

void DirectiveLoop::updateBlocked(const enforce::Result& result) {
  // Only a successful result carrying an executable path changes the blocked set, and only for
  // block and unblock; every other action leaves it as it is.
  if (!result.OK || result.ExePath.empty()) {
    return;
  }
  if (result.Action == enforce::kBlockNetwork) {
    ignore(deps_.store.SetBlocked(result.ExePath), "block executable");
  } else if (result.Action == enforce::kUnblockNetwork) {
    ignore(deps_.store.ClearBlocked(result.ExePath), "unblock executable");
  }
}

void DirectiveLoop::applySignedActions(const Context& ctx, const std::vector<subscriber::SignedAction>& actions) {
  https::Session session;
  applySignedActions(ctx, session, actions);
}

void DirectiveLoop::applySignedActions(const Context& ctx, https::Session& session,
                                       const std::vector<subscriber::SignedAction>& actions) {
  // Requires a guard; `pass` calls this only when one exists.
  command::Guard& guard = *guard_.guard;
  for (const auto& action : actions) {
    const command::SignedDirective directive = toSignedDirective(action);
    const command::Decision decision = guard.Handle(deps_.resolveTarget, directive);
    // A replayed directive is answered with its recorded outcome without being applied or recorded
    // again.
    if (decision.replay) {
      deps_.fleet.reportSigned(ctx, session, directive.DirectiveID, decision.replay->OK, decision.replay->Message);
      continue;
    }
    // Refusals are recorded in the ledger before they are reported, so a repeat of this directive
    // comes back as a replay.
    if (decision.refusal) {
      const command::Result& refusal = *decision.refusal;
      applog::info("signed action {} refused (dir={}): {}", quote(directive.Action), directive.DirectiveID,
                   refusal.Message);
      ignore(guard.ledger().RecordResult(directive.DirectiveID, refusal), "record signed refusal");
      deps_.fleet.reportSigned(ctx, session, directive.DirectiveID, false, refusal.Message);
      continue;
    }
    // Isolation acts on the host rather than on a process, so it bypasses the process-action path
    // and keeps the fleet endpoint reachable.
    if (directive.Action == enforce::kHostIsolate || directive.Action == enforce::kUnIsolate) {
      const enforce::Result result =
          directive.Action == enforce::kHostIsolate ? deps_.isolate(deps_.apiBaseURL) : deps_.unIsolate();
      ignore(guard.ledger().RecordResult(directive.DirectiveID,
                                         command::Result{result.OK, directive.Action, result.Message}),
             "record signed node action");
      applog::info("signed node action {} ok={} (dir={}): {}", quote(directive.Action), okWord(result.OK),
                   directive.DirectiveID, result.Message);
      deps_.fleet.reportSigned(ctx, session, directive.DirectiveID, result.OK, result.Message);
      continue;
    }
    // When `applyChecked` is set, the start time the guard checked is handed to the platform along
    // with the pid and name.
    const enforce::Result result =
        deps_.applyChecked
            ? deps_.applyChecked(directive.Action, directive.Target.PID, directive.Target.Name,
                                 directive.Target.StartTimeUnixMs)
            : deps_.apply(directive.Action, directive.Target.PID, directive.Target.Name);
    updateBlocked(result);
    ignore(guard.ledger().RecordResult(directive.DirectiveID,
                                       command::Result{result.OK, directive.Action, result.Message}),
           "record signed action");
    applog::info("signed action {} pid={} ok={} (dir={}): {}", quote(directive.Action), directive.Target.PID,
                 okWord(result.OK), directive.DirectiveID, result.Message);
    deps_.fleet.reportSigned(ctx, session, directive.DirectiveID, result.OK, result.Message);
  }
}

void DirectiveLoop::requestUpdate() {
  // The exchange returns the previous value, so exactly one caller sees false and starts a thread;
  // the rest drop their request.
  if (update_->running.exchange(true)) {
    // One update at a time: a second one would stage into the same folder.
    applog::info("fleet-requested update already running; request dropped");
    return;
  }
  // The thread owns copies of the shared task and of the steps, so nothing it uses depends on the
  // loop outliving it.
  std::thread([task = update_, steps = deps_.update] {
    try {
      auto checked = steps.check(task->ctx);
      // A failed check, or one that finds nothing newer, ends the task without applying anything.
      if (checked && checked->Available) {
        if (auto applied = steps.apply(*checked); !applied) {
          applog::error("fleet-triggered self-update failed: {}", applied.error());
        }
      }
    } catch (const std::exception& e) {
      applog::error("fleet-triggered self-update failed: {}", e.what());
    } catch (...) {
      applog::error("fleet-triggered self-update failed");
    }
    // Reached after success, a failure or an exception, so the flag is always cleared and later
    // requests can run.
    task->running.store(false);
  }).detach();
}

}  // namespace bw::server
