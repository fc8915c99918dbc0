// Whole-process cost of `brackenwatch-agent version` beside /bin/true:
// wall time per run (median over repetitions) and peak resident memory of
// the child, read from its resource usage.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs `program args...` with output to /dev/null; returns the child's peak
// resident set in KiB.
long runOnce(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return usage.ru_maxrss;
}

void measure(benchmark::State& state, const char* program, const std::vector<std::string>& args) {
  long peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, runOnce(program, args));
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}

void BM_AgentVersion(benchmark::State& state) {
  // Keep the agent's data folder out of the user's own.
  static const std::string dir = [] {
    char pattern[] = "/tmp/bw-bench-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  ::setenv("BW_DATA_DIR", dir.c_str(), 1);
  measure(state, BW_AGENT_BINARY, {"version"});
}

void BM_BinTrue(benchmark::State& state) { measure(state, "/bin/true", {}); }

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_AgentVersion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
