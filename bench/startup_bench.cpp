// Whole-process cost of `brackenwatch-agent version` beside /bin/true:
// wall time per run (median over repetitions) and peak resident memory of
// the child, read from its resource usage.

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<char*> argvOf(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Runs `program args...` with output to /dev/null and waits for it.
void runOnce(const char* program, const std::vector<std::string>& args) {
  auto argv = argvOf(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

// Peak resident memory (KiB) of the program's own image: the child is
// stopped at its exit, before its memory is released, and its VmHWM read.
// (The rusage of a spawned child also counts the spawning process's pages.)
long peakRssKiB(const char* program, const std::vector<std::string>& args) {
  auto argv = argvOf(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    execve(program, argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  long peak = -1;
  while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) {
          peak = std::stol(line.substr(6));
        }
      }
    }
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  }
  return peak;
}

void measure(benchmark::State& state, const char* program, const std::vector<std::string>& args) {
  for (auto _ : state) {
    runOnce(program, args);
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB(program, args));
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

// An empty program with the agent's shared libraries: what `version` cannot
// go below while it links them.
void BM_SharedLibraryFloor(benchmark::State& state) { measure(state, BW_LINK_FLOOR_BINARY, {}); }

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SharedLibraryFloor)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_AgentVersion)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
