// One polling pass of the file sensor over 20,000 files (its budget), beside
// `find DIR -newermt '-90 seconds'` on the same tree. Both run with a warm
// page cache: the tree is made once and walked by each side in turn.
//   wall time: the benchmark's real time per pass
//   cpu_ms:    this process's CPU per pass, or the child's for find

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sensor/watch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;  // 20,000 files in all
constexpr int kRecent = 40;           // modified within the window: below the burst threshold

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A user folder of 20,000 small files in two levels of sub-folders, most of
// them an hour old. Removed at exit.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "bw-sensor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    root_ = pattern;
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto oldNs = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count();
    const timespec oldTimes[2] = {{oldNs / 1'000'000'000, oldNs % 1'000'000'000},
                                  {oldNs / 1'000'000'000, oldNs % 1'000'000'000}};
    int made = 0;
    for (int folder = 0; folder < kFolders; ++folder) {
      const fs::path dir = root_ / fmt::format("project-{:02}", folder / 10) / fmt::format("part-{:03}", folder);
      fs::create_directories(dir);
      for (int file = 0; file < kFilesPerFolder; ++file, ++made) {
        const fs::path path = dir / fmt::format("document-{:04}.txt", file);
        std::ofstream(path) << "content " << made;
        if (made % (kFolders * kFilesPerFolder / kRecent) != 0) {
          ::utimensat(AT_FDCWD, path.c_str(), oldTimes, 0);
        }
      }
    }
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

void BM_PollerPass(benchmark::State& state) {
  bw::sensor::Options options;
  options.MassFileChange = true;
  options.WatchDirs = std::vector<std::string>{tree().root().string()};
  options = bw::sensor::withDefaults(options);
  const bw::sensor::Emit emit = [](const std::string&, const std::string&, const bw::sensor::Payload&) {};
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) {
    // A fresh poller each time: no cooldown between passes.
    bw::sensor::FilePoller poller(options, emit, bw::systemClock());
    poller.pass();
  }
  state.counters["cpu_ms"] = (cpuSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations());
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["modified"] = static_cast<double>(bw::sensor::countModifiedSince(
      *options.WatchDirs, bw::systemClock().now() - options.MassWindow, options.MassCap));
}

void BM_FindPeer(benchmark::State& state) {
  const std::string root = tree().root().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"find", root, "-newermt", "-90 seconds"};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const double cpuBefore = childrenCpuSeconds();
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("find could not be started");
      break;
    }
    ::waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["cpu_ms"] =
      (childrenCpuSeconds() - cpuBefore) * 1000 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["files"] = kFolders * kFilesPerFolder;
}

}  // namespace

BENCHMARK(BM_PollerPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FindPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
