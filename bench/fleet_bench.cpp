// One fleet check-in pass (check-in, inventory, two analytics captures)
// against the local stand-in fleet over HTTPS, which keeps connections open
// as a real fleet does, beside its parts in the same run: a single fleet
// post of the check-in body, and the host read-out the pass starts with.
// The pass runs two ways: keepalive:0 sends every post on a connection of
// its own, keepalive:1 gives the pass one session, so that its posts share
// one kept-alive connection. Passes are 10 ms apart (pause_ms, not timed,
// so that the calling thread starts each pass with cold caches, as a pass
// every 300 s does), and back to back beside them; each keepalive:1 pass
// starts with a new session, so nothing is carried from one pass to the
// next. "Time" is wall time, "CPU" the calling
// thread's CPU time (the stand-in fleet runs on other threads and is not
// counted).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "collect/facts.h"
#include "collect/reader.h"
#include "config/config.h"
#include "subscriber/subscriber.h"
#include "support/fleet_server.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "bw-fleet-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fleet = std::make_unique<bw::testing::FleetServer>(dir, bw::testing::FleetServer::Options{.keepAlive = true});
    ::setenv("SSL_CERT_FILE", fleet->caFile().c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    bw::config::Record record = bw::config::Defaults();
    bw::config::Subscriber s;
    s.Enrolled = true;
    s.ApiBaseURL = fleet->base();
    s.AgentGUID = "bench-agent";
    s.CompanyID = "bench-co";
    s.PosthogKey = "phc_bench";
    s.PosthogHost = fleet->base();
    s.ProjectKey = "brackenwatcher";
    record.Subscriber = s;
    cfg = std::make_unique<bw::config::Config>(record, dir / "config.json");
  }
  ~Setup() {
    fleet.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  std::unique_ptr<bw::testing::FleetServer> fleet;
  std::unique_ptr<bw::config::Config> cfg;
  bw::collect::Reader reader;
  bw::Context ctx;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Keeps the check-in's log lines off standard output while it lives.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

void BM_CheckinPass(benchmark::State& state) {
  auto& s = setup();
  const QuietStdout quiet;
  const bool keepAlive = state.range(0) != 0;
  const auto pause = std::chrono::milliseconds(state.range(1));
  const int before = s.fleet->connections();
  for (auto _ : state) {
    if (keepAlive) {
      bw::https::Session pass;
      bw::subscriber::Heartbeat(s.ctx, *s.cfg, s.reader, bw::systemClock(), &pass);
    } else {
      bw::subscriber::Heartbeat(s.ctx, *s.cfg, s.reader, bw::systemClock(), nullptr);
    }
    state.PauseTiming();
    std::this_thread::sleep_for(pause);
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(4, benchmark::Counter::kDefaults);
  state.counters["connections_per_pass"] =
      static_cast<double>(s.fleet->connections() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckinPass)
    ->ArgNames({"keepalive", "pause_ms"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void BM_OneFleetPost(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto posted = bw::subscriber::postJSON(s.ctx, s.fleet->base() + "/api/bwk/agents/checkin",
                                           {{"agentGuid", "bench-agent"}, {"online", true}});
    if (!posted) {
      state.SkipWithError(posted.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_OneFleetPost)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_HostReadout(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bw::collect::Diag(s.reader, bw::systemClock().now()));
    benchmark::DoNotOptimize(bw::collect::HostFacts(s.reader));
  }
}
BENCHMARK(BM_HostReadout)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
