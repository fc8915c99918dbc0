// One drain step of the monitor: 50 due events read from the outbox, posted
// as one batch to a local HTTPS fleet stand-in that accepts them all, and
// acknowledged. Beside it, in the same run, the post alone (the same 50
// events, the same client, no outbox), so that the outbox's share shows.
//
// Wall time is per step; "cpu_per_event_us" is the benchmark thread's CPU
// time (the agent's side: TLS, JSON, SQLite; the stand-in fleet runs on its
// own threads) divided by 50.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "crypto/crypto.h"
#include "forward/forward.h"
#include "subscriber/client.h"
#include "subscriber/monitor.h"
#include "support/fleet_server.h"

namespace {

namespace fs = std::filesystem;
using bw::subscriber::kDrainBatch;

struct Setup {
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "bw-monitor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fleet = std::make_unique<bw::testing::FleetServer>(dir);
    ::setenv("SSL_CERT_FILE", fleet->caFile().c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    fleet->respond("POST", std::string(bw::subscriber::kEventsPath), [](const bw::testing::FleetRequest& request) {
      nlohmann::json ids = nlohmann::json::array();
      const auto body = request.json();
      for (const auto& event : body["events"]) {
        ids.push_back(event["eventId"]);
      }
      return bw::testing::FleetReply{.body = nlohmann::json{{"accepted", ids}}.dump()};
    });
    bw::config::Record record = bw::config::Defaults();
    bw::config::Subscriber subscriber;
    subscriber.Enrolled = true;
    subscriber.ApiBaseURL = fleet->base();
    subscriber.AgentGUID = "agent-bench";
    subscriber.AgentSecretEnc = bw::crypto::encodeBase64("bench-secret");
    record.Subscriber = subscriber;
    bw::config::Monitoring monitoring;
    monitoring.Enabled = true;
    monitoring.SensorsDisabled = true;
    record.Monitoring = monitoring;
    config = std::make_unique<bw::config::Config>(record, dir / "config.json");
    bw::subscriber::MonitorDeps deps;
    deps.outboxPath = dir / "data/forward.db";
    monitor = bw::subscriber::StartMonitoring(ctx, *config, deps);
  }
  ~Setup() {
    ctx.cancel();
    monitor->close();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::unique_ptr<bw::testing::FleetServer> fleet;
  std::unique_ptr<bw::config::Config> config;
  bw::Context ctx;
  std::shared_ptr<bw::subscriber::Monitor> monitor;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// A payload the size of a health-watch event.
const bw::sensor::Payload kPayload = {{"watch", std::string("nginx.service")},
                                      {"kind", std::string("service")},
                                      {"state", std::string("stopped")}};

void perEvent(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kDrainBatch);
  state.counters["events_per_step"] = static_cast<double>(kDrainBatch);
}

void BM_DrainStep(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kDrainBatch; ++i) {
      s.monitor->emit("WINDOWS_SERVICE_OFFLINE", "low", kPayload);
    }
    state.ResumeTiming();
    s.monitor->drain(s.ctx);
  }
  s.monitor->drain(s.ctx);  // outside the timed loop: nothing stays queued
  perEvent(state);
}

void BM_PostOnly(benchmark::State& state) {
  auto& s = setup();
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (int i = 0; i < kDrainBatch; ++i) {
    events.push_back({{"eventId", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
                      {"occurredAt", "2026-01-01T00:00:00Z"},
                      {"payload", {{"kind", "service"}, {"state", "stopped"}, {"watch", "nginx.service"}}},
                      {"severity", "low"},
                      {"type", "WINDOWS_SERVICE_OFFLINE"}});
  }
  const bw::subscriber::Body body{{"agentGuid", "agent-bench"}, {"agentSecret", "bench-secret"}, {"events", events}};
  const std::string url = s.fleet->base() + std::string(bw::subscriber::kEventsPath);
  for (auto _ : state) {
    std::size_t accepted = 0;
    auto posted = bw::subscriber::postJSON(s.ctx, url, body, [&](const bw::json::Map& reply) -> bw::Result<void> {
      accepted = reply["accepted"].size();
      return {};
    });
    if (!posted || accepted != static_cast<std::size_t>(kDrainBatch)) {
      state.SkipWithError("post failed");
      break;
    }
  }
  perEvent(state);
}

BENCHMARK(BM_DrainStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_PostOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
