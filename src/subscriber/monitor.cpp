/*
 * Runs the agent's monitoring. Sensor events are stored in a persistent outbox, posted to the
 * fleet in batches and acknowledged by id; heartbeats report the agent's state; mandatory updates
 * are installed and handed over. RunControl notices an executable being replaced by comparing the
 * file's device and inode before and after the updater runs. Monitor lives in a shared_ptr:
 * sensors reach it through a weak pointer, and every outbox access goes through withOutbox under a
 * shared lock that close() takes exclusively. The loops run until their context ends, and
 * closeWhenDone then closes the outbox.
 */
#include "subscriber/monitor.h"

#include <sys/stat.h>

#include <utility>

#include "applog/applog.h"
#include "core/build_info.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "secret/secret.h"
#include "subscriber/autonomy.h"
#include "subscriber/internal/replies.h"
#include "subscriber/subscriber.h"

namespace bw::subscriber {
namespace {

using internal::decodeInto;
using internal::EventsReply;
using internal::HeartbeatReply;

constexpr std::string_view kMedium = "medium";
constexpr std::string_view kInfo = "info";
constexpr std::string_view kHigh = "high";

std::string payloadBytes(const json::Map& payload) { return json::compact(payload); }

// The stored payload as a JSON value; null when it is not JSON.
json::Record payloadValue(std::string_view bytes) {
  // A stored payload that is not JSON is sent as null, so it cannot fail the whole batch.
  auto parsed = json::parse(bytes);
  if (!parsed) {
    return nullptr;
  }
  return json::Record(*parsed);
}

// One event as the events endpoint takes it; keys in byte order, as every
// fleet body.
json::Record eventObject(const forward::Event& event) {
  json::Record out = json::Record::object();
  out["eventId"] = event.EventID;
  out["occurredAt"] = formatRFC3339(event.OccurredAt);
  out["payload"] = payloadValue(event.Payload);
  out["severity"] = event.Severity;
  out["type"] = event.Kind;
  return out;
}

}  // namespace

// ---- RunControl ------------------------------------------------------------------

RunControl::RunControl(std::string mode, std::function<void()> stop, const Clock& clock)
    : mode_(std::move(mode)), stop_(std::move(stop)), clock_(&clock) {}

// Device and inode identify the file itself, so a replacement file at the same path shows a new
// identity. A failed stat, for example a missing file, gives no identity.
std::optional<RunControl::Identity> RunControl::identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return Identity{st.st_dev, st.st_ino};
}

void RunControl::expectSwap(const std::filesystem::path& target) {
  // The stat runs before the lock is taken. handedOver_ is cleared so a previous handover does not
  // count for this swap.
  auto before = identify(target);
  std::lock_guard lock(mutex_);
  target_ = target;
  before_ = before;
  handedOver_.reset();
}

void RunControl::abandonSwap() {
  std::lock_guard lock(mutex_);
  target_.reset();
  before_.reset();
}

bool RunControl::swappedLocked() const {
  if (!target_) {
    return false;
  }
  const auto now = identify(*target_);
  // A target that was missing before and exists now counts as swapped. A target missing now never
  // counts.
  return now.has_value() && now != before_;
}

bool RunControl::swapped() const {
  std::lock_guard lock(mutex_);
  return swappedLocked();
}

void RunControl::handOver() {
  {
    std::lock_guard lock(mutex_);
    handedOver_ = clock_->steady();
  }
  // Outside service mode the stop callback ends the run. In service mode it is not called here.
  if (mode_ != "service" && stop_) {
    stop_();
  }
}

bool RunControl::stoppingForUpdate() const {
  std::lock_guard lock(mutex_);
  if (handedOver_) {
    // After a handover, outside service mode the stop is always for the update. In service mode it
    // is only for the update within kServiceRestartGrace of the handover.
    return mode_ != "service" || clock_->steady() - *handedOver_ < kServiceRestartGrace;
  }
  // The stop may come before the swap was noticed (a service manager that
  // restarts the unit at once).
  return swappedLocked();
}

Result<void> ApplyUpdateNow(const Context& ctx, const updater::Result& result, RunControl& run,
                            const updater::Client& client) {
  auto self = updater::selfExecutable();
  if (!self) {
    return std::unexpected(self.error());
  }
  // The identity is taken before Apply runs, so a fast applier cannot replace the file before the
  // "before" value is recorded. A failed Apply withdraws the expectation again.
  run.expectSwap(*self);
  auto applied = updater::Apply(
      ctx, result, {.target = *self, .mode = run.mode(), .folder = config::UpdateDir().string(), .base = ""}, client);
  if (!applied) {
    run.abandonSwap();
    return applied;
  }
  if (!run.agent()) {
    return {};
  }
  // The applier copies itself over the executable; then this agent makes
  // way for the new one.
  const auto deadline = std::chrono::steady_clock::now() + kSwapWait;
  // Polls every 100 ms until the identity changes or kSwapWait passes. A cancelled context returns
  // at once without abandoning the swap.
  while (!run.swapped()) {
    if (ctx.waitFor(std::chrono::milliseconds(100))) {
      return {};  // the run ends anyway; its stop asks whether the swap happened
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      run.abandonSwap();
      return failf("the applier did not replace {} within {}", *self, formatDuration(kSwapWait));
    }
  }
  applog::info("monitor: {} replaced by version {}; handing over to it ({} mode)", *self, result.Latest, run.mode());
  run.handOver();
  return {};
}

// ---- Monitor -------------------------------------------------------------------

Monitor::Monitor(Context& ctx, config::Config& config, MonitorDeps deps, forward::Outbox outbox, std::string bootID)
    : ctx_(ctx),
      config_(config),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : systemClock()),
      client_(deps_.client != nullptr ? *deps_.client : fleetClient()),
      outbox_(std::move(outbox)),
      bootID_(std::move(bootID)) {}

Monitor::~Monitor() { close(); }

template <class Step>
auto Monitor::withOutbox(Step step) -> decltype(step(std::declval<forward::Outbox&>())) {
  // Checked before the lock too, so that a steady stream of events cannot
  // keep the close waiting.
  if (closing_.load()) {
    return fail("outbox closed");
  }
  // The shared lock lets many outbox steps run together. close() waits for all of them with its
  // exclusive lock.
  std::shared_lock lock(outboxMutex_);
  if (closed_) {
    return fail("outbox closed");
  }
  return step(outbox_);
}

std::optional<SysTime> Monitor::lastHeartbeat() const {
  // Zero means no heartbeat has succeeded yet; any other value is a tick count of the clock's time
  // point.
  const std::int64_t at = lastHeartbeat_.load();
  if (at == 0) {
    return std::nullopt;
  }
  return SysTime(SysTime::duration(at));
}

std::optional<forward::Backlog> Monitor::outboxBacklog() {
  auto backlog = withOutbox([](forward::Outbox& outbox) { return outbox.Pending(); });
  if (!backlog) {
    return std::nullopt;
  }
  return *backlog;
}

void Monitor::close() {
  std::unique_ptr<sensor::Sensors> sensors;
  {
    // The sensors are taken out under the lock and destroyed outside it, so sensorsRunning() is
    // not blocked while the sensor loops finish.
    std::lock_guard lock(sensorsMutex_);
    sensors = std::move(sensors_);
  }
  sensors.reset();  // waits for the sensor loops, which end with the run
  // Set before the exclusive lock is requested, so new outbox steps are refused while close waits.
  // The closed_ check makes a second close, for example the destructor after an explicit close, do
  // nothing.
  closing_ = true;
  std::unique_lock lock(outboxMutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  ignore(outbox_.Close(), "close the outbox");
}

bool Monitor::closed() const { return closing_.load(); }

bool Monitor::sensorsRunning() const {
  std::lock_guard lock(sensorsMutex_);
  return sensors_ != nullptr;
}

sensor::Emit Monitor::emitter() {
  // A weak pointer keeps sensors from holding the Monitor alive. Emits that arrive after it is
  // destroyed are dropped silently.
  return [weak = weak_from_this()](const std::string& kind, const std::string& severity,
                                   const sensor::Payload& payload) {
    if (auto monitor = weak.lock()) {
      monitor->emit(kind, severity, payload);
    }
  };
}

void Monitor::emit(const std::string& kind, const std::string& severity, const sensor::Payload& payload) {
  const SysTime now = clock_.now();
  // The occurrence time is floored to whole seconds.
  forward::Event event{newUUID(), kind, severity, payloadBytes(sensor::encodePayload(payload)),
                       std::chrono::floor<std::chrono::seconds>(now)};
  auto dropped = withOutbox([&](forward::Outbox& outbox) { return outbox.Enqueue(event); });
  if (!dropped && closed()) {
    return;  // the run is over: nothing is stored or sent any more
  }
  // A positive count from Enqueue adds one overflow event carrying that count, stored through
  // EnqueueUntrimmed. If Enqueue fails while the monitor is still open, the code goes on to the
  // urgent post below.
  if (dropped && *dropped > 0) {
    const forward::Event overflow{newUUID(), std::string(kOutboxOverflow), std::string(kMedium),
                                  payloadBytes(json::Map{{"dropped", *dropped}}),
                                  std::chrono::floor<std::chrono::seconds>(now)};
    ignore(withOutbox([&](forward::Outbox& outbox) { return outbox.EnqueueUntrimmed(overflow); }),
           "store the overflow event");
  }
  // High and critical events are also posted at once, without a session. The stored copy stays in
  // the outbox until an acknowledgement removes it.
  if (severity == "critical" || severity == kHigh) {
    forward::Queued urgent;
    static_cast<forward::Event&>(urgent) = event;
    postBatch(ctx_, {urgent});
  }
}

void Monitor::postBatch(const Context& ctx, const std::vector<forward::Queued>& batch, https::Session* session) {
  if (batch.empty()) {
    return;
  }
  const auto record = config_.view();
  // Without a subscriber nothing is posted and nothing is backed off, so the events stay queued as
  // they are.
  if (!record->Subscriber) {
    return;
  }
  json::Record events = json::Record::array();
  for (const auto& event : batch) {
    events.push_back(eventObject(event));
  }
  const Body body{{"agentGuid", record->Subscriber->AgentGUID},
                  {"agentSecret", secret::currentSecret(*record)},
                  {"events", std::move(events)}};
  EventsReply reply;
  auto posted = client_.postJSON(ctx, record->Subscriber->ApiBaseURL + std::string(kEventsPath), body,
                                 decodeInto(reply), {.session = session, .repeatable = true});
  if (!posted) {
    // A failed post backs off every event of the batch, each with its attempt count raised by one.
    for (const auto& event : batch) {
      ignore(withOutbox([&](forward::Outbox& outbox) { return outbox.Backoff(event.EventID, event.Attempts + 1); }),
             "back the event off");
    }
    return;
  }
  // Both accepted and duplicate ids are acknowledged. Ids the reply does not name stay queued
  // unchanged.
  for (const auto* ids : {&reply.accepted, &reply.duplicates}) {
    for (const auto& id : *ids) {
      ignore(withOutbox([&](forward::Outbox& outbox) { return outbox.Ack(id); }), "acknowledge the event");
    }
  }
}

void Monitor::reportSetAside() {
  auto salvaged = withOutbox([](forward::Outbox& outbox) -> Result<std::optional<std::int64_t>> {
    return outbox.TakeSetAside();
  });
  // Reported only when TakeSetAside returns a count, as a high "damaged" outbox-lost event.
  if (salvaged && *salvaged) {
    emit(std::string(kOutboxLost), std::string(kHigh), sensor::Payload{{"reason", std::string("damaged")}, {"salvaged", **salvaged}});
  }
}

void Monitor::drain(const Context& ctx) {
  reportSetAside();
  auto batch = withOutbox([](forward::Outbox& outbox) { return outbox.Due(kDrainBatch); });
  if (!batch || batch->empty()) {
    return;
  }
  // One session per drain step, so the batch's post can reuse a kept-alive connection.
  https::Session step;
  postBatch(ctx, *batch, &step);
}

void Monitor::heartbeat(const Context& ctx) {
  const auto record = config_.view();
  if (!record->Subscriber) {
    return;
  }
  // The first heartbeat sends seq 1. Failed heartbeats also use up a number.
  const std::uint64_t seq = sequence_.fetch_add(1) + 1;
  const Body body{
      {"agentGuid", record->Subscriber->AgentGUID},
      {"agentSecret", secret::currentSecret(*record)},
      {"bootId", bootID_},
      {"seq", seq},
      {"role", config::AgentRole(*record)},
      {"responsePosture", config::AgentPosture(*record)},
      {"simulate", config::AgentSimulate(*record)},
      {"deviceClass", config::DeviceClass(*record)},
      {"heartbeatSeconds", config::HeartbeatSeconds(*record)},
      {"agentVersion", std::string(build::kAgentVersion)},
      {"monitorOk", true},
  };
  HeartbeatReply reply;
  auto posted = client_.postJSON(ctx, record->Subscriber->ApiBaseURL + std::string(kHeartbeatPath), body,
                                 decodeInto(reply));
  if (!posted) {
    applog::error("monitor: heartbeat failed: {}", posted.error());
    return;
  }
  // Only a successful post updates the last-heartbeat time.
  lastHeartbeat_.store(clock_.now().time_since_epoch().count());
  if (reply.secretIssued && !reply.agentSecret.empty()) {
    secret::storeSecret(config_, reply.agentSecret);
    applog::info("monitor: agentSecret issued + stored (DPAPI)");
  }
  // A reply with neither a tier nor a policy version leaves the stored autonomy state untouched.
  if (reply.effectiveTier.empty() && reply.policyVersion == 0) {
    return;
  }
  const AutonomyState next{reply.effectiveTier, reply.killSwitch, reply.incidentCadenceSec, reply.policyVersion,
                           clock_.now()};
  const AutonomyState previous = storeAutonomy(next);
  // A change only in cadence is stored but not logged.
  if (next.EffectiveTier == previous.EffectiveTier && next.KillSwitch == previous.KillSwitch &&
      next.PolicyVersion == previous.PolicyVersion) {
    return;
  }
  applog::info("monitor: autonomy tier={} killSwitch={} cadence={}s policyV={} (display only)", next.EffectiveTier,
               next.KillSwitch, next.IncidentCadenceSec, next.PolicyVersion);
}

void Monitor::checkForUpdate(const Context& ctx) {
  auto checked = deps_.checkUpdate ? deps_.checkUpdate(ctx) : updater::Check(ctx, "", build::kAgentVersion);
  if (!checked || !checked->Available) {
    return;
  }
  if (!checked->Mandatory) {
    applog::info("monitor: update {} available (optional; not auto-installing)", checked->Latest);
    return;
  }
  applog::info("monitor: MANDATORY update {} \u2014 installing now", checked->Latest);
  emit(std::string(kUpdateApplying), std::string(kInfo),
       sensor::Payload{{"from", std::string(build::kAgentVersion)}, {"to", checked->Latest}, {"mandatory", true}});
  // The applying event is emitted first, then the apply waits kApplyDelay. A cancelled context
  // skips the install.
  if (clock_.waitFor(ctx, kApplyDelay)) {
    return;
  }
  // An injected applyUpdate takes precedence, then the configured RunControl, and otherwise a
  // default RunControl.
  Result<void> applied;
  if (deps_.applyUpdate) {
    applied = deps_.applyUpdate(ctx, *checked);
  } else if (deps_.run) {
    applied = ApplyUpdateNow(ctx, *checked, *deps_.run);
  } else {
    RunControl none;
    applied = ApplyUpdateNow(ctx, *checked, none);
  }
  if (!applied) {
    applog::error("monitor: self-update failed: {}", applied.error());
  }
}

void Monitor::heartbeatLoop(Context& ctx) {
  const auto period = clampedSeconds(config_.HeartbeatSeconds(), std::chrono::seconds(60));
  // The first heartbeat is sent at once. While suspended, later ticks are skipped but the loop
  // keeps its period.
  heartbeat(ctx);
  while (!clock_.waitFor(ctx, period)) {
    if (!suspended_.load()) {
      heartbeat(ctx);
    }
  }
}

void Monitor::drainLoop(Context& ctx) {
  while (!clock_.waitFor(ctx, kDrainPeriod)) {
    drain(ctx);
  }
}

void Monitor::autoUpdateLoop(Context& ctx) {
  // The first check waits kFirstUpdateCheck; later ones come every kUpdateCheckPeriod.
  if (clock_.waitFor(ctx, kFirstUpdateCheck)) {
    return;
  }
  checkForUpdate(ctx);
  while (!clock_.waitFor(ctx, kUpdateCheckPeriod)) {
    checkForUpdate(ctx);
  }
}

void Monitor::closeWhenDone(Context& ctx) {
  // Blocks until the run's context ends; only then is the outbox closed.
  ctx.wait();
  close();
}

std::shared_ptr<Monitor> StartMonitoring(Context& ctx, config::Config& config, MonitorDeps deps) {
  const auto record = config.view();
  // Disabled monitoring, or an outbox that fails to open, yields a null monitor; the open failure
  // is logged.
  if (!config::MonitoringEnabled(*record)) {
    return nullptr;
  }
  const Clock& clock = deps.clock != nullptr ? *deps.clock : systemClock();
  const auto path = deps.outboxPath.empty() ? config::OutboxPath() : deps.outboxPath;
  auto outbox = forward::Outbox::Open(path, kOutboxCapacity, clock);
  if (!outbox) {
    applog::error("monitor: outbox open failed: {}", outbox.error());
    return nullptr;
  }
  std::shared_ptr<Monitor> monitor(new Monitor(ctx, config, std::move(deps), std::move(*outbox), newBootID()));
  if (config::SensorsEnabled(*record)) {
    sensor::Options options = sensor::DefaultOptions();
    options.MonitorSvcs = config::SecurityServices(*record);
    // Sensors start only after the Monitor is owned by the shared_ptr, because emitter() depends
    // on weak_from_this.
    const auto& start = monitor->deps_.startSensors;
    auto sensors = start ? start(ctx, monitor->emitter(), options)
                         : sensor::Start(ctx, monitor->emitter(), options, monitor->clock_,
                                         monitor->deps_.sensorHooks);
    std::lock_guard lock(monitor->sensorsMutex_);
    monitor->sensors_ = std::move(sensors);
  }
  // A damaged outbox that was salvaged on open is reported once at startup.
  monitor->reportSetAside();
  applog::info("monitor: started (boot={} role={} posture={} class={} hb={}s)", monitor->bootID_,
               config::AgentRole(*record), config::AgentPosture(*record), config::DeviceClass(*record),
               config::HeartbeatSeconds(*record));
  return monitor;
}

void PostTamperStop(const config::Config& config, std::string_view reason, const FleetClient& client) {
  const auto record = config.view();
  if (!config::IsEnrolled(*record)) {
    return;
  }
  // Unlike emit(), the occurrence time here is not floored to seconds.
  const forward::Event stop{newUUID(), std::string(kTamperStop), std::string(kHigh),
                            payloadBytes(json::Map{{"reason", std::string(reason)}}), systemClock().now()};
  json::Record events = json::Record::array();
  events.push_back(eventObject(stop));
  const Body body{{"agentGuid", record->Subscriber->AgentGUID},
                  {"agentSecret", secret::currentSecret(*record)},
                  {"events", std::move(events)}};
  const Context background;  // the run's own context has ended by now
  // The event bypasses the outbox. A failed post is ignored, with no backoff and no retry beyond
  // the client's own repeat.
  ignore(client.postJSON(background, record->Subscriber->ApiBaseURL + std::string(kEventsPath), body, {},
                         {.repeatable = true}),
         "post the stop event");
}

}  // namespace bw::subscriber
