#pragma once
// The running agent: owns the certificate and the stores, starts the
// background loops and serves the local HTTPS API on 127.0.0.1 until the run
// context is cancelled.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cert/cert.h"
#include "collect/collect.h"
#include "collect/connections.h"
#include "collect/process.h"
#include "command/target.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "sensor/sensor.h"
#include "server/metrics.h"
#include "server/platform.h"
#include "server/router.h"
#include "server/supervision.h"
#include "server/tasks.h"
#include "store/store.h"

namespace bw::enforce {
class Isolator;
}

namespace bw::healthwatch {
class Engine;
}
namespace bw::subscriber {
class Monitor;
class RunControl;
}  // namespace bw::subscriber

namespace bw::server {

// The history store as the sampling loop and the baseline use it.
std::unique_ptr<collect::SampleStore> newSampleStore(store::Store& store);

// How long a graceful shutdown may wait for active requests.
inline constexpr std::chrono::seconds kShutdownDeadline{3};
// Largest request body the service reads.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Requests one kept-alive connection may carry before the service closes it;
// each new connection costs the client and the service a TLS handshake.
inline constexpr std::size_t kKeepAliveRequests = 1000;

// What a run is built from besides the configuration. The defaults are the
// live machine, the configured data folder, the system clock and the
// configured port.
struct ServerOptions {
  collect::HostPaths host;
  // Empty: the configured data folder.
  std::filesystem::path dataDir;
  // Null: the system clock.
  Clock* clock = nullptr;
  // Empty: the configured port. 0 here (never from the configuration, where 0
  // means the default port) binds any free port; `boundPort` tells which.
  std::optional<int> port;
  // How this run takes part in a self-update (its mode, how it stops).
  // Null: as a process that is no agent.
  std::shared_ptr<subscriber::RunControl> run;
  // The service manager to tell of readiness, the status and the stop, and
  // to keep the watchdog fed (inactive: none).
  supervise::Notifier notifier;
  // How long a pass of a loop may take before the watchdog counts the loop
  // as stuck.
  std::chrono::nanoseconds longestPass = kLongestPass;
  // The test build's hook that makes a part of the run hang (supervision.h).
  HangHook hang;
};

class Server;

// What a loop runs on its own thread until the run context is cancelled.
using LoopBody = std::function<void(Context&)>;

// One row of the loop table. `start` runs on Run's thread, in table order:
// it decides whether the loop runs at all, may prepare what later rows use,
// and returns the body (or nothing when the loop does not start).
struct Loop {
  std::string_view name;
  std::string_view startsWhen;  // for readers and the start-up log
  std::string_view period;
  std::function<std::optional<LoopBody>(Server&, Context&)> start;
  // Whether the watchdog expects the loop back between passes; a loop that
  // only waits for the end of the run is not watched.
  bool watched = true;
};

class Server : public Backend, public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(config::Config& config, ServerOptions options = {});
  ~Server() override;

  // Serves until `ctx` is cancelled (no error) or the listener fails.
  Result<void> Run(Context& ctx);
  // The collection mode this run started with.
  [[nodiscard]] std::string Mode() const;
  // Closes the stores.
  void Close();
  // The port the listener is bound to once Run listens; 0 before.
  [[nodiscard]] int boundPort() const { return boundPort_.load(); }
  [[nodiscard]] Clock& clock() const { return clock_; }
  // Native response is on: the local API changes nothing without an access
  // token configured.
  [[nodiscard]] bool changesNeedToken() const { return platform_.native; }
  // The host isolator; its dead-man loop is a row of the loop table.
  [[nodiscard]] enforce::Isolator& isolator() const { return *isolator_; }
  // How this run takes part in a self-update (ApplyUpdateNow).
  [[nodiscard]] subscriber::RunControl& runControl() const { return *run_; }

  // Every background loop of a run, in start order.
  static const std::vector<Loop>& loopTable();

  // The health-watch document: from the running engine, otherwise from the
  // configuration, with the stored snapshots.
  json::Record healthView();
  // The fleet's health configuration: handed to the running engine and saved
  // (the poll period only when above 0; it takes effect at the next start).
  // Without a running engine nothing is applied or saved.
  void applyHealthConfig(std::vector<config::WatchSvc> services, std::vector<config::WatchTask> tasks,
                         std::int64_t pollSeconds);

  // The fleet directive loop (directive_loop.h) until `ctx` is cancelled;
  // returns at once when the agent is not enrolled.
  void connectionsLoop(const Context& ctx);
  // The live identity of process `pid`, for the command guard.
  command::ObservedProcess resolveTarget(std::int64_t pid) const;

  // Backend.
  std::string statusPage() override;
  json::Record health() override;
  json::Record diagnostics() override;
  json::Record processes(std::int64_t limit) override;
  json::Record connections() override;
  Result<json::Record> historySamples(const Window& window) override;
  json::Record activity(std::int64_t limit) override;
  json::Record baseline() override;
  json::Record autonomy() override;
  json::Record healthWatch() override;
  json::Record presets() override;
  std::string metrics(const RequestCounts& requests) override;
  void connectionTags(const Request& request, Response& response) override;
  void processAction(const Request& request, Response& response) override;
  void update(const Request& request, Response& response) override;
  void profile(const Request& request, Response& response) override;
  void preset(const std::string& name, const Request& request, Response& response) override;

 private:
  Server(config::Config& config, ServerOptions options, std::unique_ptr<LoopWatch> watch, SysTime started,
         store::Store store, cert::ServerCert tls, std::unique_ptr<enforce::Isolator> isolator,
         PlatformChoice platform);

  // Starts the rows of the loop table, each on its own thread, inside a
  // wrapper that logs an escaping exception instead of ending the process.
  void startLoops(Context& ctx);
  // Waits for them after the run context was cancelled.
  void joinLoops();
  // Stops the background tasks, waiting for them until `deadline`.
  void stopTasks(std::chrono::steady_clock::time_point deadline);
  void logListening(std::int64_t port, const config::Record& record) const;
  // The one line the service manager shows: where the run serves, whether it
  // is enrolled and whether an isolation is in force.
  std::string statusLine(std::int64_t port) const;
  // The snapshots the directive loop uploads: connections with the given
  // user tags and the stored rules; the process list (default limit) with
  // the given blocked executables.
  collect::ConnectionsSnapshot connectionsSnapshot(const collect::TagMap& tags);
  collect::ProcessesResponse processList(const collect::BlockedSet& blocked);
  // Hands the configuration's watch lists to the running engine, if any.
  void applyWatchLists();
  // Tells the fleet a host's new user tags (nothing: removed) in the
  // background.
  void syncTags(const std::string& host, std::optional<std::vector<std::string>> tags);
  // The host figures of the metrics: the last reading while it is younger
  // than kFiguresMaxAge, else a new one (scrapes meanwhile wait for it).
  MetricsFigures hostFigures();
  AgentFigures agentFigures();

  config::Config& cfg_;
  const ServerOptions options_;
  // The clock the loops wait on, which tells the watchdog whether they come
  // back between passes.
  const std::unique_ptr<LoopWatch> watch_;
  Clock& clock_;
  const SysTime started_;
  store::Store store_;
  // The machine as seen through /proc and /sys; the processor count is fixed
  // at start.
  const collect::Reader reader_;
  collect::ProcessTable processTable_;
  collect::NetRate netRate_;
  std::unique_ptr<collect::SampleStore> samples_;  // the store as the sampling loop sees it
  std::vector<std::thread> loops_;
  const cert::ServerCert tls_;
  const std::unique_ptr<enforce::Isolator> isolator_;
  // The platform hooks this run chose at start (platform.h).
  const PlatformChoice platform_;
  mutable std::shared_mutex mu_;
  std::string mode_;
  const std::shared_ptr<subscriber::RunControl> run_;
  // The fleet monitor of this run and its event sink, set by the monitor's
  // row of the loop table; both empty when no monitor runs (then the event
  // producers run without a callback).
  std::shared_ptr<subscriber::Monitor> monitor_;
  std::atomic<int> boundPort_{0};
  // Where the run's producers send events: the monitor's emitter once its
  // row has started, otherwise empty (nothing is raised).
  sensor::Emit emit_;
  // The last reading of the host figures for the metrics.
  struct FiguresCache {
    std::mutex mutex;
    std::optional<MetricsFigures> last;
    SteadyTime at{};
  };
  FiguresCache figures_;
  // Unix nanoseconds of the last check-in the fleet accepted; 0: none.
  std::atomic<std::int64_t> lastCheckIn_{0};
  // Set by the health-watch row before the listener starts; absent when the
  // health watch does not run.
  std::shared_ptr<healthwatch::Engine> health_;
  // Work requests leave running after their answer (the self-update, the
  // fleet tag sync); declared last, so it ends before the rest of the server
  // goes away.
  TaskGroup tasks_;
};

}  // namespace bw::server
