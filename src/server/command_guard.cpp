// The command guard of the directive loop and the target resolver it hands
// to the guard.

#include "applog/applog.h"
#include "command/ledger.h"
#include "command/verify.h"
#include "core/build_info.h"
#include "enforce/enforce.h"
#include "enforce/isolate.h"
#include "server/directive_loop.h"
#include "server/server.h"

namespace bw::server {

// Builds the signed-command guard of an enrolled agent and runs the fleet directive loop with it.
// `buildCommandGuard` supplies the built-in anchor, the default ledger path and the system clock
// to `buildCommandGuardWith`, which checks enrolment, decodes the anchor and assembles the guard
// from its ledger store, service floor and clock, pairing it with a closer for that ledger.
// `connectionsLoop` chooses the ledger path, falls back to no guard when the build fails, wires
// the server's collectors, platform actions, isolator and health hook into the loop's
// dependencies, and runs the loop until cancelled.
Result<BuiltGuard> buildCommandGuard(const config::Config& cfg) {
  return buildCommandGuardWith(cfg, build::kCommandAnchor, config::CommandDBPath(), systemClock());
}

Result<BuiltGuard> buildCommandGuardWith(const config::Config& cfg, std::string_view anchorText,
                                         const std::filesystem::path& ledgerPath, const Clock& clock,
                                         const GuardFloorChoice& floor) {
  const auto record = cfg.view();
  // Not enrolled is a success with a null guard and a close that does nothing, so callers can tell
  // "no guard needed" apart from an anchor error.
  if (!config::IsEnrolled(*record)) {
    return BuiltGuard{nullptr, [] {}};
  }
  auto anchor = command::anchorFromText(anchorText);
  // A failed decode returns the refusal word as the error text before any ledger is opened.
  if (!anchor) {
    return fail(std::string(command::word(anchor.error())));
  }
  auto guard = std::make_unique<command::Guard>(
      std::move(*anchor), record->Subscriber->AgentGUID, command::OpenStoreOrMemory(ledgerPath),
      command::serviceFloor(floor.isProtected, record->Subscriber->BusinessCriticalProcesses, clock,
                            floor.coversProcessActions),
      std::nullopt,
      &clock);
  // The close travels with the guard it belongs to (BuiltGuard keeps both).
  auto close = [ledger = &guard->ledger()] { ignore(ledger->Close(), "close the directive ledger"); };
  // The close holds a raw pointer to the guard's ledger; moving the unique_ptr leaves the Guard at
  // the same address, so the pointer stays good while this BuiltGuard keeps the guard, and close
  // must run before the guard is destroyed.
  return BuiltGuard{std::move(guard), std::move(close)};
}

}  // namespace bw::server

namespace bw::server {

command::ObservedProcess Server::resolveTarget(std::int64_t pid) const { return command::ResolveTarget(reader_, pid); }

void Server::connectionsLoop(const Context& ctx) {
  if (!cfg_.IsEnrolled()) {
    return;
  }
  // Example: a data folder of "/srv/agent" gives "/srv/agent/data/command.db"; an empty one gives
  // CommandDBPath().
  const auto ledgerPath = options_.dataDir.empty() ? config::CommandDBPath() : options_.dataDir / "data" / "command.db";
  auto built = buildCommandGuardWith(
      cfg_, build::kCommandAnchor, ledgerPath, systemClock(),
      GuardFloorChoice{.isProtected = platform_.actions.isProtected, .coversProcessActions = platform_.native});
  // A failed build is logged and replaced by an empty guard so the loop still fetches, uploads and
  // runs unsigned work; signed actions are then skipped.
  if (!built) {
    applog::error("signed-command guard unavailable: {}", built.error());
    built = BuiltGuard{nullptr, [] {}};
  }
  const auto record = cfg_.view();
  DirectiveLoop loop(
      DirectiveDeps{
          .fleet = fleetLink(cfg_, clock_),
          .store = store_,
          .clock = clock_,
          .connections = [this](const collect::TagMap& tags) { return connectionsSnapshot(tags); },
          .processes = [this](const collect::BlockedSet& blocked) { return processList(blocked); },
          .apply = [this](std::string_view action, std::int64_t pid,
                          std::string_view name) { return platform_.actions.apply(action, pid, name, std::nullopt); },
          .applyChecked = [this](std::string_view action, std::int64_t pid, std::string_view name,
                                 std::int64_t createdMs) { return platform_.actions.apply(action, pid, name, createdMs); },
          .processActionsSigned = platform_.native,
          .isolate = [this](std::string_view base) { return isolator_->Isolate(base); },
          .unIsolate = [this] { return isolator_->UnIsolate(); },
          .apiBaseURL = record->Subscriber->ApiBaseURL,
          .resolveTarget = [this](std::int64_t pid) { return resolveTarget(pid); },
          .applyHealth =
              [this](std::vector<config::WatchSvc> services, std::vector<config::WatchTask> tasks,
                     std::int64_t poll) { applyHealthConfig(std::move(services), std::move(tasks), poll); },
          .update = builtInUpdate(run_),
      },
      std::move(*built));
  // Blocks until `ctx` is cancelled; the loop closes the guard's ledger on its way out.
  loop.run(ctx);
}

}  // namespace bw::server
