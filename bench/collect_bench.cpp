// Costs of the telemetry documents under load, each beside the tool that
// reads the same kernel state:
//   processes document with 2,000 extra sleeping processes vs
//     ps -eo pid,comm,pcpu,rss,nlwp,user,lstart
//   connection snapshot with 10,000 extra loopback sockets vs ss -tunapx
//   diagnostics document alone.
// The peers are timed as whole processes (start, run, exit). Every process
// and socket a benchmark creates is gone when it returns.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "collect/connections.h"
#include "collect/facts.h"
#include "collect/process.h"
#include "core/clock.h"

extern char** environ;

namespace {

using bw::collect::Reader;

// Sleeping children added for the processes document and the ps peer; each one is its own fork.
constexpr int kSleepers = 2000;
// Counted in socket ends, not connections: LoopbackSockets makes count / 2 pairs, here 5,000
// connections holding up to 10,000 descriptors.
constexpr int kLoopbackSockets = 10000;

// Reads the given POSIX clock as seconds, e.g. 1 s and 500,000,000 ns give 1.5.
double cpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system CPU time of children that have ended and been waited for: a peer counts only
// after runQuietly's waitpid, the sleepers only once their destructor reaps them.
double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processes that sleep until they are killed.
class Sleepers {
 public:
  // Forks count children that block in pause until a signal ends them. _exit keeps a child from
  // running on into the benchmark code. A failed fork is skipped, so size() counts only children
  // actually made.
  explicit Sleepers(int count) {
    pids_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) {
        pids_.push_back(pid);
      }
    }
  }
  // Every child is killed before any is reaped, so the waits do not hold up the kills; reaping all
  // of them leaves no zombies behind.
  ~Sleepers() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : pids_) {
      ::waitpid(pid, nullptr, 0);
    }
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  [[nodiscard]] std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Connected TCP pairs on 127.0.0.1: both ends of each pair count.
class LoopbackSockets {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname writes it back into addr for the
  // clients. If bind, listen or getsockname fails, no pairs are made and size() is 0.
  explicit LoopbackSockets(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    // Each client is accepted right after its connect, so the 128-entry backlog never fills. The
    // loop stops at the first socket or connect failure, such as the descriptor limit. A failed
    // accept keeps only the client end.
    for (int i = 0; i < count / 2; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (client >= 0) {
          ::close(client);
        }
        break;
      }
      fds_.push_back(client);
      const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (server >= 0) {
        fds_.push_back(server);
      }
    }
  }
  ~LoopbackSockets() {
    // Reset rather than close politely, so no TIME_WAIT entries outlive the
    // benchmark.
    const linger reset{1, 0};
    for (const int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  LoopbackSockets(const LoopbackSockets&) = delete;
  LoopbackSockets& operator=(const LoopbackSockets&) = delete;
  [[nodiscard]] std::size_t size() const { return fds_.size(); }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

// Runs a program with its output discarded and waits for it.
void runQuietly(const std::vector<std::string>& args) {
  // These actions reopen descriptors 1 and 2 on /dev/null in the child only; the parent's output
  // is untouched.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes non-const pointers; they point into args, which outlives the call, and the
  // list ends with the null entry argv needs.
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program is looked up on PATH; if it cannot be spawned, nothing is waited for.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

template <class Fn>
void timeInProcess(benchmark::State& state, Fn fn) {
  // Process CPU time of all threads over the whole loop, divided by the iteration count: 0.4 s
  // across 20 iterations reports cpu_ms 20.
  const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    fn();
  }
  state.counters["cpu_ms"] = benchmark::Counter((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore) * 1000 /
                                                static_cast<double>(state.iterations()));
}

// Same per-iteration cpu_ms, but taken from children's usage, since each peer works in its own
// process, start-up and exit included.
void timePeer(benchmark::State& state, const std::vector<std::string>& args) {
  const double cpuBefore = childrenCpuSeconds();
  for (auto _ : state) {
    runQuietly(args);
  }
  state.counters["cpu_ms"] =
      benchmark::Counter((childrenCpuSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations()));
}

void BM_ProcessesDocument(benchmark::State& state) {
  Sleepers load(kSleepers);
  const Reader reader;
  bw::collect::ProcessTable table;
  // Primed once before timing, so that cost stays out of the figures and every timed call reuses
  // the same table.
  bw::collect::PrimeProcesses(reader, table, bw::systemClock().now());
  std::size_t listed = 0;
  timeInProcess(state, [&] {
    auto doc = bw::collect::Processes(reader, table, 0, nullptr, bw::systemClock().now());
    listed = doc.Processes.size();
    benchmark::DoNotOptimize(doc);
  });
  // Read while the load is still alive; its destructor runs only when the function returns.
  state.counters["extra_processes"] = static_cast<double>(load.size());
  state.counters["returned"] = static_cast<double>(listed);
}

void BM_PsPeer(benchmark::State& state) {
  Sleepers load(kSleepers);
  timePeer(state, {"ps", "-eo", "pid,comm,pcpu,rss,nlwp,user,lstart"});
  state.counters["extra_processes"] = static_cast<double>(load.size());
}

void BM_ConnectionSnapshot(benchmark::State& state) {
  LoopbackSockets load(kLoopbackSockets);
  const Reader reader;
  const bw::collect::Enricher enricher;
  std::size_t total = 0;
  timeInProcess(state, [&] {
    auto snapshot = bw::collect::Connections(reader, {}, enricher, bw::systemClock().now());
    total = snapshot.Connections.size();
    benchmark::DoNotOptimize(snapshot);
  });
  state.counters["extra_sockets"] = static_cast<double>(load.size());
  state.counters["returned"] = static_cast<double>(total);
}

void BM_SsPeer(benchmark::State& state) {
  LoopbackSockets load(kLoopbackSockets);
  timePeer(state, {"ss", "-tunapx"});
  state.counters["extra_sockets"] = static_cast<double>(load.size());
}

void BM_Diagnostics(benchmark::State& state) {
  const Reader reader;
  timeInProcess(state, [&] { benchmark::DoNotOptimize(bw::collect::Diag(reader, bw::systemClock().now())); });
}

// Fixed iteration counts: each benchmark body runs once, so its load is set
// up and torn down once.
BENCHMARK(BM_ProcessesDocument)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PsPeer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionSnapshot)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SsPeer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
// Ten times the iterations of the others, with no load to set up.
BENCHMARK(BM_Diagnostics)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Room for the loopback sockets.
  rlimit files{};
  // Only the soft limit is raised, and only up to the hard one; if that is still too low,
  // LoopbackSockets stops early and extra_sockets shows how many it made.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
