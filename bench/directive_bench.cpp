// One directive pass with 100 tag updates, 100 unsigned actions and 100
// signed actions (the test anchor, the SQLite ledger in a temporary folder,
// the history store beside it), and in the same run the two parts of it that
// cost most: the 100 signature checks alone and the 200 ledger writes alone
// (counter and outcome per directive). Each figure is wall and CPU time per
// iteration; the shares are those of the pass.
//
//   build/bench/bw_directive_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/command/signer.h"
#include "../tests/support/test_build.h"
#include "command/ledger.h"
#include "command/verify.h"
#include "core/clock.h"
#include "server/directive_loop.h"

namespace bw::server {
namespace {

// Size of each part: 100 tag updates, 100 unsigned actions and 100 signed directives per pass, and
// 100 counter-and-outcome pairs per ledger iteration.
constexpr int kEach = 100;
// Used both in each directive's target and in what resolveTarget reports, so the two agree for
// every signed action.
constexpr std::int64_t kStartMs = 1'765'000'050'000;

// Scratch folder named after the process id, so separate runs do not share it. Anything already
// there is removed first, and the whole tree goes when the object does.
struct Folder {
  Folder() {
    path = std::filesystem::temp_directory_path() / fmt::format("bw-directive-bench-{}", ::getpid());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Defaults plus an enrolled subscriber whose agent GUID, agent-1, is the target of every directive
// built below.
config::Record enrolled() {
  config::Record record = config::Defaults();
  record.Subscriber = config::Subscriber{};
  record.Subscriber->Enrolled = true;
  record.Subscriber->AgentGUID = "agent-1";
  record.Subscriber->ApiBaseURL = "https://127.0.0.1:1";
  return record;
}

// `kEach` signed "suspend" directives with fresh ids and counters from `next`.
std::vector<command::SignedDirective> directives(std::uint64_t& next) {
  // next carries over between calls: from 0, the first batch is d-1 to d-100 with counters 1 to
  // 100 and the next is d-101 to d-200, so no id or counter repeats within a run.
  std::vector<command::SignedDirective> out;
  for (int i = 0; i < kEach; ++i) {
    ++next;
    out.push_back(command::testing::signedBy(
        command::testing::anchorPair(),
        command::SignedDirective{.DirectiveID = fmt::format("d-{}", next),
                                 .TargetAgentGUID = "agent-1",
                                 .EnrollEpoch = 1,
                                 .Counter = next,
                                 .Nonce = "n",
                                 .IssuedAt = "2026-01-01T00:00:00Z",
                                 .Expiry = "2026-01-01T00:10:00Z",
                                 .Action = "suspend",
                                 .Args = {},
                                 .Target = {.PID = 100, .StartTimeUnixMs = kStartMs, .ImageSha256 = {},
                                            .Name = "worker"},
                                 .Sig = {}}));
  }
  return out;
}

// Copies a directive field by field into the wire form the fetch hands to the loop, with the
// target fields nested in the same order.
subscriber::SignedAction wireOf(const command::SignedDirective& d) {
  return subscriber::SignedAction{d.DirectiveID, d.TargetAgentGUID, d.EnrollEpoch, d.Counter, d.Nonce, d.IssuedAt,
                                  d.Expiry, d.Action, d.Args,
                                  {d.Target.PID, d.Target.StartTimeUnixMs, d.Target.ImageSha256, d.Target.Name},
                                  d.Sig};
}

void BM_DirectivePass(benchmark::State& state) {
  Folder folder;
  config::Config cfg(enrolled(), folder.path / "config.json");
  auto store = store::Store::Open(folder.path / "history.db").value();
  FakeClock clock;
  subscriber::ConnectionsDirective doc;
  // All outside dependencies are stubbed. The fetch returns a copy of doc, uploads succeed,
  // reports do nothing and the collectors return empty documents. apply alone calls
  // enforce::Apply.
  DirectiveDeps deps{
      .fleet = {.fetch = [&doc](const Context&, https::Session&)
                    -> Result<std::optional<subscriber::ConnectionsDirective>> { return std::optional(doc); },
                .uploadConnections = [](const Context&, https::Session&,
                                        const collect::ConnectionsSnapshot&) -> Result<void> { return {}; },
                .uploadProcesses = [](const Context&, https::Session&,
                                      const collect::ProcessesResponse&) -> Result<void> { return {}; },
                .uploadMetrics = [](const Context&, https::Session&, const store::AggSample&) -> Result<void> {
                  return {};
                },
                .reportAction = [](const Context&, https::Session&, const std::string&, bool, const std::string&) {},
                .reportSigned = [](const Context&, https::Session&, const std::string&, bool, const std::string&) {}},
      .store = store,
      .clock = clock,
      .connections = [](const collect::TagMap&) { return collect::ConnectionsSnapshot{}; },
      .processes = [](const collect::BlockedSet&) { return collect::ProcessesResponse{}; },
      .apply = [](std::string_view a, std::int64_t p, std::string_view n) { return enforce::Apply(a, p, n); },
      .isolate = [](std::string_view) { return enforce::Result{}; },
      .unIsolate = [] { return enforce::Result{}; },
      .apiBaseURL = "https://127.0.0.1:1",
      .resolveTarget = [](std::int64_t) {
        return command::ObservedProcess{.Found = true, .CreatedMs = kStartMs, .Name = "worker", .ExePath = "/w",
                                        .Publisher = {}};
      },
      .applyHealth = [](auto, auto, auto) {},
      .update = {},
  };
  auto guard = buildCommandGuardWith(cfg, bw::testing::kTestAnchorPublicBase64, folder.path / "command.db", clock);
  DirectiveLoop loop(std::move(deps), std::move(*guard));
  for (int i = 0; i < kEach; ++i) {
    doc.TagUpdates.push_back({fmt::format("10.0.{}.{}", i / 256, i % 256), {"crm", "eu"}});
    doc.ProcessActions.push_back({fmt::format("u-{}", i), 1000 + i, i % 2 == 0 ? "suspend" : "kill", "worker"});
  }
  std::uint64_t next = 0;
  Context ctx;
  for (auto _ : state) {
    // Signing the next 100 directives happens with timing paused, so each timed pass excludes it.
    state.PauseTiming();
    doc.SignedActions.clear();
    for (const auto& d : directives(next)) {
      doc.SignedActions.push_back(wireOf(d));
    }
    state.ResumeTiming();
    loop.pass(ctx);
  }
}

void BM_SignatureChecks(benchmark::State& state) {
  const auto anchor = command::anchorFromText(bw::testing::kTestAnchorPublicBase64).value();
  std::uint64_t next = 0;
  // One batch is signed once and checked again every iteration, all against the fixed time of a
  // fresh FakeClock.
  const auto batch = directives(next);
  const SysTime now = FakeClock().now();
  for (auto _ : state) {
    for (const auto& d : batch) {
      benchmark::DoNotOptimize(command::Verify(anchor, "agent-1", now, d));
    }
  }
}

// The ledger work of the signed actions without the rest of the pass: per directive, one counter
// save at epoch 1, the directives' EnrollEpoch, and one outcome. That is 200 writes per iteration,
// in a ledger that keeps growing.
void BM_LedgerWrites(benchmark::State& state) {
  Folder folder;
  auto ledger = command::OpenStore(folder.path / "command.db").value();
  std::uint64_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEach; ++i) {
      ++next;
      benchmark::DoNotOptimize(ledger->SaveCounter({1, next}));
      benchmark::DoNotOptimize(
          ledger->RecordResult(fmt::format("d-{}", next), {false, "suspend", "process actions are only supported"}));
    }
  }
}

// Each runs for at least three seconds; wall time is the reported figure, with CPU time alongside.
BENCHMARK(BM_DirectivePass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SignatureChecks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LedgerWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace bw::server

// Supplies main, which parses the benchmark flags and runs the three registered benchmarks.
BENCHMARK_MAIN();
