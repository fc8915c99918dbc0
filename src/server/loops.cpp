// The loop table: every background loop a run starts, in start order, with
// the condition that starts it and its rhythm. A new loop is one row here.

#include <exception>

#include "applog/applog.h"
#include "enforce/isolate.h"
#include "healthwatch/healthwatch.h"
#include "server/server.h"
#include "subscriber/monitor.h"
#include "subscriber/subscriber.h"

namespace bw::server {

// Builds, on first use, the static table of background loops a run may start, and starts and joins
// them. Each row holds a name, its start condition and rhythm as text, and a start function that
// startLoops calls on its own thread in table order; it returns the loop body, or nothing when
// that loop should not run. The monitor row sets server.monitor_ and server.emit_, and the outbox,
// auto-update, sensor and health-watch rows after it read them, so those rows must stay below it.
// Each body gets its own entry in loops_, and joinLoops waits for all of them.
const std::vector<Loop>& Server::loopTable() {
  static const std::vector<Loop> table = {
      {"process-list priming", "always", "once",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         // The body ignores the run's context: it primes once and returns, which ends this loop.
         return [&server](Context&) {
           collect::PrimeProcesses(server.reader_, server.processTable_, server.clock_.now());
         };
       }},
      {"sampling", "always", "intervalSeconds (60 s); prune every 3600 s",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         return [&server](Context& ctx) {
           // Mode is passed as a callable, so the sampling loop gets the server's mode each time
           // it calls it rather than a value fixed at start.
           collect::collectLoop(ctx, collect::SamplingDeps{server.reader_, server.netRate_, *server.samples_,
                                                           server.cfg_, [&server] { return server.Mode(); },
                                                           server.clock_});
         };
       }},
      {"isolator dead-man", "always", "recovery at start, then every 60 s",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         // isolator_ is dereferenced without a check, so it must be set before startLoops runs.
         return [&server](Context& ctx) { server.isolator_->Run(ctx); };
       }},
      {"fleet check-in and inventory", "enrolled", "at once, then the subscriber section's heartbeatSeconds (300 s)",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         // The callback stores the time point's tick count, so a reader of lastCheckIn_ has to
         // rebuild a SysTime from that same duration type.
         return subscriber::StartHeartbeat(server.cfg_, server.reader_, server.clock_, [&server](SysTime at) {
           server.lastCheckIn_.store(at.time_since_epoch().count());
         });
       }},
      // The fleet monitor (heartbeat, event outbox, auto-update) and the
      // sensors it starts. Its first row makes the monitor; the others run
      // its loops. Its emit is the event sink of the rows below.
      {"monitor: heartbeat", "enrolled and monitoring enabled", "at once, then HeartbeatSeconds (60 s)",
       [](Server& server, Context& run) -> std::optional<LoopBody> {
         subscriber::MonitorDeps deps;
         deps.clock = &server.clock_;
         deps.run = server.run_;
         deps.sensorHooks = server.platform_.observation.sensors;
         // With no data directory the outbox path is left as MonitorDeps sets it.
         if (!server.options_.dataDir.empty()) {
           deps.outboxPath = server.options_.dataDir / "data" / "forward.db";
         }
         // The monitor is started with the start function's context, not with the context its body
         // later gets.
         server.monitor_ = subscriber::StartMonitoring(run, server.cfg_, std::move(deps));
         if (!server.monitor_) {
           return std::nullopt;
         }
         // Set only when the monitor started; otherwise emit_ keeps its earlier value for the
         // health-watch row.
         server.emit_ = server.monitor_->emitter();
         // The body holds its own shared_ptr to the monitor, so the monitor lives as long as the
         // loop does.
         return [monitor = server.monitor_](Context& ctx) { monitor->heartbeatLoop(ctx); };
       }},
      {"monitor: outbox drain", "monitor running", "every 5 s, up to 50 due events",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         // monitor_ is empty here when the monitor row declined or threw, and then this loop is
         // skipped.
         if (!server.monitor_) {
           return std::nullopt;
         }
         return [monitor = server.monitor_](Context& ctx) { monitor->drainLoop(ctx); };
       }},
      {"monitor: auto-update", "monitor running", "30 s after start, then every 6 h",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         if (!server.monitor_) {
           return std::nullopt;
         }
         return [monitor = server.monitor_](Context& ctx) { monitor->autoUpdateLoop(ctx); };
       }},
      // The sensors run on threads of their own from the monitor's start;
      // this row stops them and closes the outbox when the run ends.
      {"sensors and outbox close", "monitor running (sensors: and enabled)", "until the run ends",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         if (!server.monitor_) {
           return std::nullopt;
         }
         return [monitor = server.monitor_](Context& ctx) { monitor->closeWhenDone(ctx); };
       },
       /*watched=*/false},
      {"health-watch engine", "health watch not switched off, and watches configured or the agent enrolled",
       "one pass at start, then healthPollSeconds (60 s)",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         // Takes emit_ as the monitor row left it as the engine's event sink.
         server.health_ = healthwatch::Start(server.cfg_.view().get(), healthwatch::historySnapshots(server.store_),
                                             server.emit_, server.clock_, server.platform_.observation.health);
         if (!server.health_) {
           return std::nullopt;
         }
         return [engine = server.health_](Context& ctx) { engine->loop(ctx); };
       }},
      {"fleet directive", "enrolled", "a pass, then the fleet's check interval (300 s); uploads every 900 s or when asked",
       [](Server& server, Context&) -> std::optional<LoopBody> {
         // Enrollment is checked here, whereas the check-in row leaves that decision to
         // StartHeartbeat.
         if (!server.cfg_.IsEnrolled()) {
           return std::nullopt;
         }
         return [&server](Context& ctx) { server.connectionsLoop(ctx); };
       }},
  };
  // A function-local static is built once, and its initialization is thread-safe, so the rows'
  // addresses stay fixed for the program's life.
  return table;
}

void Server::startLoops(Context& ctx) {
  for (const Loop& loop : loopTable()) {
    std::optional<LoopBody> body;
    try {
      // A start function that throws is logged and its loop skipped; the rows after it still
      // start.
      body = loop.start(*this, ctx);
    } catch (const std::exception& e) {
      applog::error("server: loop {} failed to start: {}", loop.name, e.what());
    }
    if (!body) {
      continue;
    }
    // An exception that escapes a loop is logged and ends only that loop.
    loops_.emplace_back([this, &loop, what = "loop " + std::string(loop.name), body = std::move(*body), &ctx] {
      watch_->enter(loop.name, loop.watched);
      runContained(what, [&] { body(ctx); });
      watch_->leave();
    });
  }
}

// Blocks until every body has returned, then empties loops_ so a later startLoops begins with
// none.
void Server::joinLoops() {
  for (auto& loop : loops_) {
    loop.join();
  }
  loops_.clear();
}

}  // namespace bw::server
