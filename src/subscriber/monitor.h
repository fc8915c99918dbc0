#pragma once
// The monitor: the live, authenticated link an enrolled agent keeps with its
// fleet while it runs.
//
//   heartbeat   at once, then every HeartbeatSeconds: agent secret, boot id
//               and sequence number; the reply may issue a new secret and
//               carries the fleet's autonomy state (display only).
//   emit        the event sink of the sensors, the health watch and the
//               monitor itself: every event is stored in the outbox
//               ("forward.db") first; "critical" and "high" ones are also
//               posted at once.
//   drain       every 5 s, up to 50 due events in one post; what the fleet
//               accepted or already had leaves the outbox, the rest is
//               backed off. A drain step has a session of its own.
//   auto-update 30 s after start, then every 6 h: a mandatory release is
//               installed.
//
// Also here: the stop event sent straight to the fleet when the agent exits
// (`PostTamperStop`), and `ApplyUpdateNow`, the self-update of the running
// executable that the command line, the dashboard, the fleet directive loop
// and the auto-update loop share.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "forward/forward.h"
#include "sensor/sensor.h"
#include "subscriber/client.h"
#include "updater/updater.h"

namespace bw::subscriber {

inline constexpr std::int64_t kOutboxCapacity = 5000;
inline constexpr std::chrono::seconds kDrainPeriod{5};
inline constexpr std::int64_t kDrainBatch = 50;
inline constexpr std::chrono::seconds kFirstUpdateCheck{30};
inline constexpr std::chrono::hours kUpdateCheckPeriod{6};
// Pause between announcing a mandatory update and installing it.
inline constexpr std::chrono::seconds kApplyDelay{2};

inline constexpr std::string_view kHeartbeatPath = "/api/bwk/agents/heartbeat";
inline constexpr std::string_view kEventsPath = "/api/bwk/agents/events";

inline constexpr std::string_view kOutboxOverflow = "OUTBOX_OVERFLOW";
inline constexpr std::string_view kUpdateApplying = "AGENT_UPDATE_APPLYING";
inline constexpr std::string_view kTamperStop = "TAMPER_STOP";
// The outbox file was found damaged and replaced; payload "reason"
// ("damaged") and "salvaged" (events recovered into the new outbox).
inline constexpr std::string_view kOutboxLost = "OUTBOX_LOST";

// ---- Self-update of the running agent ----------------------------------------

// How long a running agent waits for the applier to replace its executable.
inline constexpr std::chrono::seconds kSwapWait{60};
// In "service" mode the service manager restarts the agent after the swap; a
// stop within this time counts as that restart.
inline constexpr std::chrono::minutes kServiceRestartGrace{2};

// How a process takes part in replacing its own executable.
//
// "service" (the agent runs as the system service): the applier swaps the
// executable and restarts the unit; the old agent waits to be stopped by it.
// Any other run mode ("run", "tray"; alone or under a user unit): once the
// executable is swapped the old agent ends its run cleanly, and the applier,
// which waits for that, starts the new one. Either way exactly one agent
// runs afterwards, under the supervisor the old one had.
//
// A stop that comes from such an update is not tampering: the run asks
// `stoppingForUpdate` before it reports its stop to the fleet.
class RunControl {
 public:
  // A process that is no agent (the "update" command): the applier restarts
  // in "tray" mode and nothing here stops.
  RunControl() = default;
  // The agent's run: `mode` is the applier's restart mode ("service" or
  // "tray"), `stop` ends the run.
  RunControl(std::string mode, std::function<void()> stop, const Clock& clock = systemClock());

  [[nodiscard]] const std::string& mode() const { return mode_; }
  [[nodiscard]] bool agent() const { return static_cast<bool>(stop_); }

  // Notes the executable `target` as it is before an applier starts.
  void expectSwap(const std::filesystem::path& target);
  // The applier could not be started; nothing is expected any more.
  void abandonSwap();
  // Whether the expected swap has happened (the target is another file now).
  [[nodiscard]] bool swapped() const;
  // The swap happened: in "service" mode the run waits for its unit's
  // restart; otherwise it ends now.
  void handOver();
  // Whether this run ends because an update replaced the executable.
  [[nodiscard]] bool stoppingForUpdate() const;

 private:
  // Device and inode of a file, or nothing when it cannot be examined.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  static std::optional<Identity> identify(const std::filesystem::path& path);
  bool swappedLocked() const;

  std::string mode_ = "tray";
  std::function<void()> stop_;
  const Clock* clock_ = &systemClock();
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> target_;
  std::optional<Identity> before_;
  std::optional<SteadyTime> handedOver_;
};

// Installs `result` over the running executable: downloads and verifies it
// and starts the applier in `run`'s mode with the configuration's update
// folder and the built-in download origin. In an agent it then waits (at
// most kSwapWait, or until `ctx` ends) for the swap and hands over; success
// means the applier took over (or, outside an agent, was started).
Result<void> ApplyUpdateNow(const Context& ctx, const updater::Result& result, RunControl& run,
                            const updater::Client& client = {});

// ---- The monitor ---------------------------------------------------------------

// What the monitor reaches outside itself; the defaults are the real ones.
struct MonitorDeps {
  const Clock* clock = nullptr;               // null: the system clock
  const FleetClient* client = nullptr;        // null: the shared fleet client (8 s)
  std::filesystem::path outboxPath;           // empty: the configuration's "forward.db"
  // A release check with the built-in origin and version "0.6.0". Empty:
  // updater::Check.
  std::function<Result<updater::Result>(const Context&)> checkUpdate;
  // Installs a release. Empty: ApplyUpdateNow with `run` (or, without one,
  // as a process that is no agent).
  std::function<Result<void>(const Context&, const updater::Result&)> applyUpdate;
  std::shared_ptr<RunControl> run;
  // Starts the sensors. Empty: sensor::Start on the monitor's clock with
  // `sensorHooks`.
  std::function<std::unique_ptr<sensor::Sensors>(Context&, sensor::Emit, const sensor::Options&)> startSensors;
  // What the sensors observe through (chosen once at start by the caller);
  // the defaults observe nothing and poll the watch folders.
  sensor::Hooks sensorHooks;
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The event sink: stores the event, posts "critical" and "high" ones at
  // once. Never fails visibly; after the run has ended nothing is stored.
  void emit(const std::string& kind, const std::string& severity, const sensor::Payload& payload);
  // `emit` as a callback for the producers. It does not keep the monitor
  // alive: once the monitor is gone it does nothing.
  [[nodiscard]] sensor::Emit emitter();

  // One heartbeat, one drain pass, one auto-update check (with its pause
  // before installing): the steps of the loops below.
  void heartbeat(const Context& ctx);
  void drain(const Context& ctx);
  // Tells the fleet, once, of an outbox file set aside as damaged.
  void reportSetAside();
  void checkForUpdate(const Context& ctx);

  // The loops; each returns once `ctx` is cancelled.
  void heartbeatLoop(Context& ctx);
  void drainLoop(Context& ctx);
  void autoUpdateLoop(Context& ctx);
  // Waits for `ctx` to end, then stops the sensors and closes the outbox.
  void closeWhenDone(Context& ctx);

  [[nodiscard]] const std::string& bootID() const { return bootID_; }
  // Heartbeats sent (or tried) so far.
  [[nodiscard]] std::uint64_t sequence() const { return sequence_.load(); }
  [[nodiscard]] bool sensorsRunning() const;
  // When the fleet last accepted a heartbeat; nothing before the first.
  [[nodiscard]] std::optional<SysTime> lastHeartbeat() const;
  // The events waiting in the outbox; nothing once it is closed or when it
  // cannot be read.
  [[nodiscard]] std::optional<forward::Backlog> outboxBacklog();
  // Stops the sensors and closes the outbox; later events are not stored.
  void close();

 private:
  friend std::shared_ptr<Monitor> StartMonitoring(Context& ctx, config::Config& config, MonitorDeps deps);
  Monitor(Context& ctx, config::Config& config, MonitorDeps deps, forward::Outbox outbox, std::string bootID);

  // Runs one outbox step under the shared lock; refused once the outbox is
  // closing, so nothing reaches a closed database.
  template <class Step>
  auto withOutbox(Step step) -> decltype(step(std::declval<forward::Outbox&>()));
  [[nodiscard]] bool closed() const;

  // Posts the events as one batch (over `session` when given; a batch may
  // go out twice, the fleet knows its events by id); acknowledges what the
  // fleet took and backs off the rest.
  void postBatch(const Context& ctx, const std::vector<forward::Queued>& batch, https::Session* session = nullptr);

  Context& ctx_;
  config::Config& config_;
  const MonitorDeps deps_;
  const Clock& clock_;
  const FleetClient& client_;
  forward::Outbox outbox_;
  // Shared by each outbox step, taken alone to close it.
  mutable std::shared_mutex outboxMutex_;
  std::atomic<bool> closing_{false};
  bool closed_ = false;
  const std::string bootID_;
  std::atomic<std::uint64_t> sequence_{0};
  // Unix nanoseconds of the last accepted heartbeat; 0: none yet.
  std::atomic<std::int64_t> lastHeartbeat_{0};
  // Skips periodic heartbeats while set; nothing sets it on this platform.
  std::atomic<bool> suspended_{false};
  mutable std::mutex sensorsMutex_;
  std::unique_ptr<sensor::Sensors> sensors_;
};

// Starts monitoring when it is enabled (enrolled, and the "monitoring"
// section absent or enabled): opens the outbox, makes the boot identifier,
// starts the sensors when they are enabled, and logs the start. The loops
// are the caller's to run (the server's loop table). None when monitoring
// is off or the outbox cannot be opened.
std::shared_ptr<Monitor> StartMonitoring(Context& ctx, config::Config& config, MonitorDeps deps = {});

// The stop event "TAMPER_STOP" with `reason`, posted straight to the fleet
// through the 1.5 s client; never stored, never retried. Does nothing unless
// enrolled; every failure is silent.
void PostTamperStop(const config::Config& config, std::string_view reason, const FleetClient& client = stopEventClient());

}  // namespace bw::subscriber
