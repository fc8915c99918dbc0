// One polling pass of the file sensor over 20,000 files (its budget), beside
// `find DIR -newermt '-90 seconds'` on the same tree. Both run with a warm
// page cache: the tree is made once and walked by each side in turn.
//   wall time: the benchmark's real time per pass
//   cpu_ms:    this process's CPU per pass, or the child's for find
//
// The inotify source beside the poller on the same tree:
//   *BurstToEvent: time from the first of 500 files being modified to the
//     "MASS_FILE_CHANGE" event (written60_ms: the writing of the first 60,
//     before which no event can come). The poller's event comes from the first pass
//     after the burst: its time is the pass itself plus the wait for that
//     pass, on average half of FilePoll (expected_ms) and at most FilePoll
//     (worst_ms).
//   *Idle: CPU per minute with the 20,000 files watched and nothing changing
//     (the poller: its passes, 60 s / FilePoll of them a minute; inotify:
//     measured over 10 s); setup_ms is inotify's one-time start (watches and
//     the first walk).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sensor/native.h"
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

  // Rewrites files `from`..`to` (exclusive) of a list spread over the tree
  // (none of the recent ones: all have odd numbers).
  void modify(int from, int to) const {
    for (int i = from; i < to; ++i) {
      std::ofstream(file(i * 40 + 1)) << "changed " << i;
    }
  }
  // Dates them back an hour again.
  void age(int count) const {
    for (int i = 0; i < count; ++i) {
      date(file(i * 40 + 1), std::chrono::hours(1));
    }
  }
  // The recent files dated an hour back (a burst alone inside the window),
  // or to now again.
  void dateRecent(bool recent) const {
    for (int made = 0; made < kFolders * kFilesPerFolder; made += kFolders * kFilesPerFolder / kRecent) {
      date(file(made), recent ? std::chrono::hours(0) : std::chrono::hours(1));
    }
  }

 private:
  static void date(const fs::path& path, std::chrono::hours ago) {
    const auto at = std::chrono::system_clock::now() - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  [[nodiscard]] fs::path file(int made) const {
    const int folder = made / kFilesPerFolder;
    return root_ / fmt::format("project-{:02}", folder / 10) / fmt::format("part-{:03}", folder) /
           fmt::format("document-{:04}.txt", made % kFilesPerFolder);
  }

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

constexpr int kBurst = 500;
constexpr int kMassCount = 60;  // the default burst threshold
constexpr auto kFilePoll = std::chrono::seconds(45);

bw::sensor::Options massOptions() {
  bw::sensor::Options options;
  options.MassFileChange = true;
  options.WatchDirs = std::vector<std::string>{tree().root().string()};
  return bw::sensor::withDefaults(options);
}

void BM_PollerBurstToEvent(benchmark::State& state) {
  const bw::sensor::Options options = massOptions();
  int events = 0;
  const bw::sensor::Emit emit = [&events](const std::string&, const std::string&, const bw::sensor::Payload&) {
    ++events;
  };
  double passMs = 0;
  tree().dateRecent(false);
  for (auto _ : state) {
    tree().modify(0, kBurst);
    bw::sensor::FilePoller poller(options, emit, bw::systemClock());
    const auto begin = std::chrono::steady_clock::now();
    poller.pass();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(took.count());
    passMs += took.count() * 1000;
    tree().age(kBurst);
  }
  tree().dateRecent(true);
  passMs /= static_cast<double>(state.iterations());
  const double periodMs = std::chrono::duration<double, std::milli>(kFilePoll).count();
  state.counters["pass_ms"] = passMs;
  state.counters["expected_ms"] = periodMs / 2 + passMs;
  state.counters["worst_ms"] = periodMs + passMs;
  state.counters["events"] = events;
}

// The inotify source over the tree with the per-path counter and the change
// handler, as the file loop runs them; ready once the first walk is done.
class InotifyWatch {
 public:
  explicit InotifyWatch(bw::sensor::Emit emit)
      : options_(massOptions()), handler_(options_, std::move(emit), bw::systemClock()) {
    const auto begin = std::chrono::steady_clock::now();
    auto opened = bw::sensor::inotifySource().open({tree().root().string()});
    if (!opened) {
      std::abort();
    }
    watcher_ = std::move(*opened);
    reader_ = std::jthread([this](std::stop_token stop) {
      bw::sensor::ChangeCounter counter(options_.MassWindow, bw::systemClock(),
                                        [this](const std::string& path) { handler_(path); });
      (void)watcher_->run(stop, [this, &counter](const bw::sensor::FileChange& change) {
        ++reported_;
        counter(change);
      });
    });
    while (reported_ < kFolders * kFilesPerFolder) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    setupMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  }
  [[nodiscard]] double setupMs() const { return setupMs_; }

 private:
  const bw::sensor::Options options_;
  bw::sensor::ChangeHandler handler_;
  std::unique_ptr<bw::sensor::ChangeWatcher> watcher_;
  std::atomic<int> reported_{0};
  double setupMs_ = 0;
  std::jthread reader_;
};

void BM_InotifyBurstToEvent(benchmark::State& state) {
  std::atomic<std::int64_t> eventAt{0};
  const bw::sensor::Emit emit = [&eventAt](const std::string&, const std::string&, const bw::sensor::Payload&) {
    eventAt = std::chrono::steady_clock::now().time_since_epoch().count();
  };
  double written = 0;
  tree().dateRecent(false);
  for (auto _ : state) {
    eventAt = 0;
    // A fresh watch each time: no cooldown between bursts.
    const InotifyWatch watch(emit);
    const auto begin = std::chrono::steady_clock::now();
    tree().modify(0, kMassCount);
    written += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    tree().modify(kMassCount, kBurst);
    while (eventAt == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(eventAt.load()));
    state.SetIterationTime(std::chrono::duration<double>(at - begin).count());
    tree().age(kBurst);
  }
  tree().dateRecent(true);
  // The event cannot come before the burst's 60th file is written.
  state.counters["written60_ms"] = written / static_cast<double>(state.iterations());
}

void BM_PollerIdle(benchmark::State& state) {
  const bw::sensor::Options options = massOptions();
  const bw::sensor::Emit emit = [](const std::string&, const std::string&, const bw::sensor::Payload&) {};
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) {
    bw::sensor::FilePoller(options, emit, bw::systemClock()).pass();
  }
  const double perPassMs = (cpuSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_min"] = perPassMs * 60.0 / static_cast<double>(kFilePoll.count());
  state.counters["files"] = kFolders * kFilesPerFolder;
}

void BM_InotifyIdle(benchmark::State& state) {
  constexpr auto kIdle = std::chrono::seconds(10);
  const bw::sensor::Emit emit = [](const std::string&, const std::string&, const bw::sensor::Payload&) {};
  double cpuMs = 0;
  double setupMs = 0;
  for (auto _ : state) {
    const InotifyWatch watch(emit);
    setupMs = watch.setupMs();
    const double before = cpuSeconds();
    std::this_thread::sleep_for(kIdle);
    cpuMs = (cpuSeconds() - before) * 1000;
  }
  state.counters["cpu_ms_per_min"] = cpuMs * 60.0 / static_cast<double>(kIdle.count());
  state.counters["setup_ms"] = setupMs;
  state.counters["files"] = kFolders * kFilesPerFolder;
}

}  // namespace

BENCHMARK(BM_PollerPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FindPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PollerBurstToEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_InotifyBurstToEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PollerIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_InotifyIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
