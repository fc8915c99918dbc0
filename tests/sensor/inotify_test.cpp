// File changes from inotify: how changes are counted (each file once per
// window, as the poller counts it), and the file loop fed by a real inotify
// source over temporary folders: bursts, files written many times, folders
// that appear later, the watch limit, the kernel queue's overflow.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <fstream>
#include <mutex>
#include <map>
#include <thread>

#include "core/files.h"
#include "sensor/native.h"
#include "sensor/watch.h"
#include "support/events.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bw::sensor {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::CancelOnExit;
using testing::TempDir;
using testing::waitForSleepers;
namespace fs = std::filesystem;

// Opens in append mode, so each call creates the file if it is missing and otherwise adds the
// content to its end, giving one real write (a new modification time) per call.
void touch(const fs::path& path, const std::string& content = "x") {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// Sets both the access and the modification time from the clock's tick count, split as seconds and
// nanoseconds, so the split is right only if a tick is a nanosecond: 2'500'000'000 gives {2,
// 500000000}. AT_SYMLINK_NOFOLLOW dates a symbolic link itself, not its target. A failed ASSERT
// here leaves only this helper; the calling test goes on.
void setMtime(const fs::path& path, SysTime t) {
  const auto ns = t.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes a /proc file in one write (no temporary file, no rename).
bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // A short write counts as a failure, since a /proc setting must arrive whole in one write.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}


// What a counter hands on, from its one thread.
struct Counted {
  // The paths the sink was handed, in the order the counter handed them on; no lock, as only one
  // thread calls the sink.
  std::vector<std::string> paths;
  std::function<void(const std::string&)> sink() {
    // The lambda keeps `this`, so the Counted must outlive every counter given this sink; each
    // test declares it before the counter, so it is destroyed after it.
    return [this](const std::string& path) { paths.push_back(path); };
  }
};

TEST(ChangeCounter, EachFileOncePerWindowAsThePollerCountsIt) {
  TempDir dir;
  // The fake clock starts at the real time because the steps expect recency to be judged by the
  // files' modification times, which the real file system sets.
  FakeClock clock(systemClock().now());
  Counted counted;
  ChangeCounter counter(90s, clock, counted.sink());
  const std::string a = (dir / "a").string();
  const std::string b = (dir / "b").string();
  const std::string old = (dir / "old").string();
  const std::string renamed = (dir / "a.locked").string();
  touch(a);
  touch(b);
  touch(old);
  // An hour back is far outside the 90 s window, so a change to this file's details alone must not
  // count.
  setMtime(old, clock.now() - 1h);
  fs::create_directories(dir / "folder");

  struct Step {
    const char* name;
    // From the steps: `true` marks a content write, `false` a change of details only, and the
    // third field is the name a renamed file had before.
    FileChange change;
    bool counts;
  };
  // The order matters: each step's expectation rests on what the steps before it left remembered.
  // The counted file a, renamed to a.locked, takes a's remembered time along, so writing under the
  // new name does not count.
  const std::vector<Step> steps = {
      {"a written", {a, true, {}}, true},
      {"a written again", {a, true, {}}, false},
      {"a's details changed", {a, false, {}}, false},
      {"b appeared (recent)", {b, false, {}}, true},
      {"an old file's details changed", {old, false, {}}, false},
      {"a folder is never counted", {(dir / "folder").string(), false, {}}, false},
      {"a gone before it was looked at", {(dir / "gone").string(), false, {}}, false},
      {"a counted file renamed", {renamed, false, a}, false},
      {"written under its new name", {renamed, true, {}}, false},
      {"an old file renamed in", {(dir / "old2").string(), false, (dir / "never").string()}, false},
  };
  for (const Step& step : steps) {
    const std::size_t before = counted.paths.size();
    counter(step.change);
    EXPECT_EQ(counted.paths.size() - before, step.counts ? 1u : 0u) << step.name;
  }
  // Only a and b reached the sink, each once and in the order they first counted.
  EXPECT_EQ(counted.paths, (std::vector<std::string>{a, b}));

  // Once the window has passed a file counts again.
  clock.advance(89s);
  // b was counted at t0; at t0 + 89 s it is still inside the 90 s window.
  counter({b, true, {}});
  EXPECT_EQ(counted.paths.size(), 2u);
  // At exactly t0 + 90 s the window has passed, so both b and the renamed file, which carries a's
  // time of t0, count again.
  clock.advance(1s);
  counter({b, true, {}});
  counter({renamed, true, {}});
  EXPECT_EQ(counted.paths, (std::vector<std::string>{a, b, b, renamed}));
}

TEST(ChangeCounter, RemembersABoundedNumberOfPaths) {
  FakeClock clock(systemClock().now());
  Counted counted;
  ChangeCounter counter(90s, clock, counted.sink());
  // Beyond the bound a path is still counted, just not remembered.
  for (std::size_t i = 0; i < kMaxRememberedChanges + 10; ++i) {
    // None of these paths exists, yet each counts: unlike a change of details, a content write
    // counts without finding the file.
    counter({"/nowhere/" + std::to_string(i), true, {}});
  }
  EXPECT_EQ(counted.paths.size(), kMaxRememberedChanges + 10);
  // Path 1 was the second one seen, well inside the bound, so it stays remembered; only the ten
  // past the bound were counted without being kept.
  counter({"/nowhere/1", true, {}});
  EXPECT_EQ(counted.paths.size(), kMaxRememberedChanges + 10) << "remembered ones are not counted twice";
}

// WatchDirs is set explicitly, so filling in defaults leaves this one folder in place of the home
// folders.
Options massOnly(const fs::path& dir) {
  Options options;
  options.MassFileChange = true;
  options.WatchDirs = std::vector<std::string>{dir.string()};
  return options;
}

// Only the file-change source is replaced by inotify; every other hook keeps its default.
Hooks inotifyHooks(InotifyOptions inotify = {}) {
  Hooks hooks;
  hooks.files = inotifySource(inotify);
  return hooks;
}

// A file loop on a fake clock fed by inotify over `dir`; the loop's first
// pass has run when it is made.
class InotifyRun {
 public:
  // Options without WatchDirs become massOnly(dir); options that set WatchDirs, as the canary test
  // passes, are used as given.
  InotifyRun(const fs::path& dir, Hooks hooks = inotifyHooks(), Options options = {})
      : clock_(systemClock().now()) {
    if (!options.WatchDirs) {
      options = massOnly(dir);
    }
    ::testing::internal::CaptureStdout();
    // Standard output is captured before Start, so the "started" line lands in what stop()
    // returns.
    sensors_ = Start(ctx_, log_.emitter(), options, clock_, std::move(hooks));
    EXPECT_NE(sensors_, nullptr);
    // One sleeper on the fake clock means the first pass is over. It is an EXPECT, as a
    // constructor cannot return early on failure.
    EXPECT_TRUE(waitForSleepers(clock_, 1));
  }
  // Stopping here also ends the capture when a test fails before calling stop() itself.
  ~InotifyRun() { stop(); }

  // Stops the loops; answers what they logged.
  std::string stop() {
    // A second call finds sensors_ empty and answers the output kept by the first.
    if (sensors_) {
      // The context is cancelled before the Sensors are destroyed, so their loops see the stop
      // signal and leave their waits.
      ctx_.cancel();
      sensors_.reset();
      out_ = ::testing::internal::GetCapturedStdout();
    }
    return out_;
  }
  EventLog& log() { return log_; }
  FakeClock& clock() { return clock_; }

 private:
  Context ctx_;
  FakeClock clock_;
  EventLog log_;
  // Declared after the context, clock and log, so it is destroyed before them: the loops using
  // those go first.
  std::unique_ptr<Sensors> sensors_;
  std::string out_;
};

TEST(InotifySource, BurstRaisesThePollersEvent) {
  TempDir dir;
  fs::create_directories(dir / "docs/deep/er");
  InotifyRun run(dir / "docs");
  // 59 files, one short of the default count of 60, in a folder two levels below the watched one.
  for (int i = 0; i < 59; ++i) {
    touch(dir / "docs/deep/er" / fmt::format("f{:03}", i));
  }
  // No clock advance: inotify changes are counted as they come, without waiting for a pass.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.log().size(), 0u) << "59 files are no burst";
  touch(dir / "docs/the-60th");
  ASSERT_TRUE(run.log().waitFor(1));
  // The poller over the same files raises the same event.
  EventLog polled;
  FakeClock clock(systemClock().now());
  // A separate poller with its own fresh clock makes one pass over the same tree, to compare its
  // event with the one inotify raised.
  FilePoller(withDefaults(massOnly(dir / "docs")), polled.emitter(), clock).pass();
  ASSERT_EQ(polled.size(), 1u);

  for (int i = 0; i < 100; ++i) {
    touch(dir / "docs" / fmt::format("more{:03}", i));  // inside the cooldown: nothing more
  }
  std::this_thread::sleep_for(200ms);
  // Stopping first means no late event can arrive while the log is checked.
  const std::string out = run.stop();
  ASSERT_EQ(run.log().size(), 1u);
  const auto event = run.log().events()[0];
  EXPECT_EQ(event.kind, "MASS_FILE_CHANGE");
  EXPECT_EQ(event.severity, "critical");
  EXPECT_EQ(event.payload, R"({"count":60,"windowSec":90})");
  EXPECT_EQ(polled.events()[0].kind, event.kind);
  EXPECT_EQ(polled.events()[0].severity, event.severity);
  EXPECT_EQ(polled.events()[0].payload, event.payload);
  // "files=inotify" in the started line shows the inotify source is in use.
  EXPECT_NE(out.find("sensor: started (defense=false admin=false mass=true canary=false dirs=1 files=inotify)\n"),
            std::string::npos)
      << out;
}

TEST(InotifySource, ChangesJustBeforeTheStartCountAsAFirstPassWould) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  for (int i = 0; i < 100; ++i) {
    // 100 files dated an hour back, outside the 90 s window, which must add nothing to the count.
    touch(dir / fmt::format("old{:03}", i));
    setMtime(dir / fmt::format("old{:03}", i), systemClock().now() - 1h);
  }
  for (int i = 0; i < 59; ++i) {
    touch(dir / fmt::format("sub/recent{:03}", i));
  }
  {
    // This run is destroyed at the closing brace, before the 60th recent file is written.
    InotifyRun run(dir.path());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run.log().size(), 0u) << "59 recent files";
  }
  touch(dir / "sub/recent-60th");
  // A new run with a fresh count finds 59 + 1 = 60 recent files at its start, and none of the 100
  // old ones.
  InotifyRun run(dir.path());
  ASSERT_TRUE(run.log().waitFor(1));
  EXPECT_EQ(run.log().events()[0].payload, R"({"count":60,"windowSec":90})");
}

TEST(InotifySource, OneFileWrittenManyTimesCountsOnce) {
  TempDir dir;
  // One file written 500 times, renamed back and forth 20 times and given new permissions, must
  // count once.
  InotifyRun run(dir.path());
  {
    std::ofstream busy(dir / "busy.log");
    for (int i = 0; i < 500; ++i) {
      busy << "line " << i << '\n' << std::flush;
    }
  }
  for (int i = 0; i < 20; ++i) {
    fs::rename(dir / "busy.log", dir / "busy.tmp");  // renamed after it was counted
    fs::rename(dir / "busy.tmp", dir / "busy.log");
    ::chmod((dir / "busy.log").c_str(), 0600 + (i % 2) * 040);
  }
  // 58 files written twice each, plus busy.log: 59 counted.
  for (int i = 0; i < 58; ++i) {
    touch(dir / fmt::format("f{:03}", i));
    touch(dir / fmt::format("f{:03}", i), "again");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.log().size(), 0u) << "59 files, however often written";
  // The 60th distinct file reaches the count.
  touch(dir / "f999");
  ASSERT_TRUE(run.log().waitFor(1));
  EXPECT_EQ(run.log().events()[0].payload, R"({"count":60,"windowSec":90})");
}

TEST(InotifySource, FoldersThatAppearLaterAreWatched) {
  TempDir dir;
  InotifyRun run(dir.path());
  // Files written at once into new folders, before their watch can exist,
  // are found by the walk that adds it; later ones by the watch.
  for (int i = 0; i < 30; ++i) {
    testing::writeText(dir / fmt::format("new/a/b/c{:02}", i), "x");
  }
  std::this_thread::sleep_for(200ms);
  fs::create_directories(dir / "new/later");
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20; ++i) {
    touch(dir / fmt::format("new/later/d{:02}", i));
  }
  // A folder moved in from outside, and one renamed inside the tree.
  TempDir outside;
  fs::create_directories(outside / "moved");
  fs::rename(outside / "moved", dir / "moved");
  fs::rename(dir / "new/later", dir / "new/renamed");
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    touch(dir / fmt::format("moved/e{:02}", i));
    touch(dir / fmt::format("new/renamed/g{:02}", i));
  }
  // 30 + 20 + 5 + 5 files make exactly 60, the count that raises the event; the moved-in folder
  // arrives empty.
  ASSERT_TRUE(run.log().waitFor(1));
  EXPECT_EQ(run.log().events()[0].payload, R"({"count":60,"windowSec":90})");
}

TEST(InotifySource, FolderMovedOutIsNoLongerCounted) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "leaving");
  InotifyRun run(dir.path());
  fs::rename(dir / "leaving", outside / "left");
  std::this_thread::sleep_for(200ms);
  // 80 files, above the count of 60, so a watch still following the moved folder would raise an
  // event.
  for (int i = 0; i < 80; ++i) {
    touch(outside / fmt::format("left/f{:02}", i));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.log().size(), 0u);
}

TEST(InotifySource, WatchLimitAtStartFallsBackToPolling) {
  TempDir dir;
  for (const char* sub : {"a", "b", "c"}) {
    fs::create_directories(dir / sub);
  }
  for (int i = 0; i < 60; ++i) {
    touch(dir / fmt::format("c/f{:02}", i));
  }
  // Two watches cannot cover the root and its three folders, so the source is refused at start and
  // the first pass polls.
  InotifyRun run(dir.path(), inotifyHooks({.maxWatches = 2}));
  // The first pass polled, and found the burst.
  ASSERT_TRUE(run.log().waitFor(1));
  const std::string out = run.stop();
  EXPECT_EQ(run.log().events()[0].payload, R"({"count":60,"windowSec":90})");
  EXPECT_NE(out.find(" ERROR sensor: file changes are polled: inotify could not watch the folders: the inotify "
                     "watch limit is reached at "),
            std::string::npos)
      << out;
}

TEST(InotifySource, WatchLimitLaterFallsBackOnceAndKeepsTheCooldown) {
  TempDir dir;
  // At start only the root is watched: one of three watches.
  InotifyRun run(dir.path(), inotifyHooks({.maxWatches = 3}));
  for (int i = 0; i < 60; ++i) {
    touch(dir / fmt::format("f{:02}", i));
  }
  ASSERT_TRUE(run.log().waitFor(1)) << "counted by inotify";
  // Two new folders pass the limit of three watches: the source stops and
  // the passes count again, after the cooldown of the burst it reported.
  fs::create_directories(dir / "x");
  fs::create_directories(dir / "y");
  fs::create_directories(dir / "z");
  std::this_thread::sleep_for(300ms);
  // The event was raised at t0. The pass at t0 + 45 s falls inside the 600 s cooldown.
  run.clock().advance(45s);
  ASSERT_TRUE(waitForSleepers(run.clock(), 1));
  EXPECT_EQ(run.log().size(), 1u) << "inside the cooldown";
  // t0 + 600 s: the cooldown has passed from this pass on.
  run.clock().advance(555s);
  ASSERT_TRUE(waitForSleepers(run.clock(), 1));
  // The fake wall clock has moved on: these files are dated to it.
  for (int i = 0; i < 70; ++i) {
    touch(dir / fmt::format("x/g{:02}", i));
    // Dated in real time, these files would be about 600 s old at the next pass, outside the 90 s
    // window.
    setMtime(dir / fmt::format("x/g{:02}", i), run.clock().now());
  }
  // The pass at t0 + 645 s finds the 70 files 45 s old, inside the window. The first 60, about 645
  // s old, are no longer counted, so the count is 70, not 130.
  run.clock().advance(45s);
  ASSERT_TRUE(run.log().waitFor(2)) << "polled once the cooldown has passed";
  ASSERT_TRUE(waitForSleepers(run.clock(), 1));
  const std::string out = run.stop();
  EXPECT_EQ(run.log().events()[1].payload, R"({"count":70,"windowSec":90})");
  std::size_t lines = 0;
  // Counts mentions of "watch limit". The "polled again" line checked below has one, so a count of
  // 1 means the limit was logged only there.
  for (auto at = out.find("watch limit"); at != std::string::npos; at = out.find("watch limit", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("sensor: file changes are polled again: inotify stopped: the inotify watch limit is reached"),
            std::string::npos)
      << out;
}

TEST(InotifySource, AWatchFolderRemovedGoesBackToPolling) {
  TempDir dir;
  fs::create_directories(dir / "docs/sub");
  InotifyRun run(dir / "docs");
  // Removing the watched folder itself stops the source.
  fs::remove_all(dir / "docs");
  std::this_thread::sleep_for(300ms);
  // Made again: no watch would see it, the passes do.
  for (int i = 0; i < 60; ++i) {
    testing::writeText(dir / fmt::format("docs/f{:02}", i), "x");
  }
  // The next pass, at 45 s, finds the 60 files, dated 45 s before it.
  run.clock().advance(45s);
  ASSERT_TRUE(run.log().waitFor(1));
  ASSERT_TRUE(waitForSleepers(run.clock(), 1));
  const std::string out = run.stop();
  EXPECT_EQ(run.log().events()[0].payload, R"({"count":60,"windowSec":90})");
  EXPECT_NE(out.find("sensor: file changes are polled again: inotify stopped: the watch folder " +
                     (dir / "docs").string() + " was removed or moved\n"),
            std::string::npos)
      << out;
}

// The kernel's own limit, lowered to 3 watches inside a user namespace of
// the test's own (where the limit is private to it): refused at start over
// four folders; over two, reached later when folders appear.
TEST(InotifySource, TheKernelsWatchLimitInAUserNamespace) {
  TempDir dir;
  for (const char* sub : {"few/a", "many/a", "many/b", "many/c"}) {
    fs::create_directories(dir / sub);
  }
  int report[2];
  // The child reports through the pipe; the parent reads until end of file.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Each line: a word for the parent. The child is single-threaded here,
    // as unshare(CLONE_NEWUSER) requires.
    const auto say = [&](const std::string& line) { (void)!::write(report[1], line.data(), line.size()); };
    // Read before unshare, because the maps written below name the ids as they are outside the new
    // namespace.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) {
      say("skip: unshare(CLONE_NEWUSER): " + std::string(std::strerror(errno)) + "\n");
      ::_exit(0);
    }
    // "deny" goes to setgroups before gid_map is written, as the kernel requires of an
    // unprivileged process. Each map makes id 0 inside the namespace the one outer id.
    const bool mapped = writeProcFile("/proc/self/setgroups", "deny") &&
                        writeProcFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
                        writeProcFile("/proc/self/gid_map", fmt::format("0 {} 1", gid));
    if (!mapped || !writeProcFile("/proc/sys/user/max_inotify_watches", "3")) {
      say("skip: the namespace's inotify limit cannot be set\n");
      ::_exit(0);
    }
    // "many" has three folders plus itself: four, above the limit of three.
    auto refused = inotifySource().open({(dir / "many").string()});
    say(refused ? "start: opened\n" : "start: " + refused.error().message() + "\n");
    // "few" has one folder plus itself: two. The three folders made below bring it to five, so the
    // limit is reached while running.
    auto opened = inotifySource().open({(dir / "few").string()});
    if (!opened) {
      say("later: " + opened.error().message() + "\n");
      ::_exit(0);
    }
    std::string ended;
    // `ended` is a plain string, read only after the inner block, whose closing brace joins the
    // reader thread.
    std::atomic<bool> finished = false;
    {
      std::jthread reader([&](std::stop_token stop) {
        auto ran = (*opened)->run(stop, [](const FileChange&) {});
        ended = ran ? "stopped" : ran.error().message();
        finished = true;
      });
      for (const char* sub : {"few/b", "few/c", "few/d"}) {
        fs::create_directories(dir / sub);
      }
      // Waits at most about 5 s for the reader to end on its own.
      for (int i = 0; i < 5000 && !finished; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      reader.request_stop();
    }
    // _exit ends the child without running exit handlers or flushing what it shares with the
    // parent.
    say("later: " + ended + "\n");
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must exit normally with 0; what it said is shown if not.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  if (said.starts_with("skip: ")) {
    // substr(6) drops the six characters of "skip: ".
    GTEST_SKIP() << said.substr(6);
  }
  EXPECT_NE(said.find("start: the inotify watch limit is reached at " + (dir / "many").string()), std::string::npos)
      << said;
  EXPECT_NE(said.find("later: the inotify watch limit is reached at " + (dir / "few").string()), std::string::npos)
      << said;
}

TEST(InotifySource, CanariesStayWithThePoller) {
  TempDir dir;
  touch(dir / "canary.docx", "decoy");
  // Only docs is watched for bursts; the canary lies beside it, in the parent folder.
  Options options = massOnly(dir / "docs");
  fs::create_directories(dir / "docs");
  options.Canary = true;
  options.CanaryPaths = {(dir / "canary.docx").string()};
  InotifyRun run(dir.path(), inotifyHooks(), options);
  fs::remove(dir / "canary.docx");
  // The canary's folder is not watched for bursts: 70 files beside it
  // raise nothing.
  for (int i = 0; i < 70; ++i) {
    touch(dir / fmt::format("beside{:02}", i));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.log().size(), 0u);
  // The removal is found by the pass at 45 s, not by inotify.
  run.clock().advance(45s);
  ASSERT_TRUE(run.log().waitFor(1));
  EXPECT_EQ(run.log().events()[0].payload,
            R"({"path":")" + (dir / "canary.docx").string() + R"(","removed":true})");
}

TEST(InotifySource, QueueOverflowIsAnsweredWithAWalk) {
  const auto limit = readFile("/proc/sys/fs/inotify/max_queued_events", 64);
  // A longer queue would need too many files to fill.
  if (!limit || std::stoll(*limit) > 100'000) {
    GTEST_SKIP() << "the kernel's inotify queue is too long to fill here";
  }
  const long long queue = std::stoll(*limit);
  TempDir dir;
  fs::create_directories(dir / "sub");
  // Opened but not yet run, so the kernel's events pile up unread.
  auto opened = inotifySource().open({dir.path().string()});
  ASSERT_TRUE(opened) << opened.error().message();
  // Nobody reads yet: three events per new file fill the queue.
  const long long files = queue / 3 + 100;
  for (long long i = 0; i < files; ++i) {
    touch(dir / fmt::format("sub/f{:06}", i));
  }
  // The walk at start reports every file once; the last file's events were
  // dropped from the queue, so a second report of it is the overflow's walk.
  const std::string last = (dir / fmt::format("sub/f{:06}", files - 1)).string();
  std::mutex mutex;
  std::map<std::string, int> seen;
  bool overflowSeen = false;
  ::testing::internal::CaptureStdout();
  {
    std::jthread reader([&](std::stop_token stop) {
      const auto ran = (*opened)->run(stop, [&](const FileChange& change) {
        std::lock_guard lock(mutex);
        ++seen[change.path];
      });
      EXPECT_TRUE(ran) << ran.error().message();
    });
    // Polls about every millisecond for up to 5 s; two reports of the last file mean the start
    // walk and the overflow walk.
    for (int i = 0; i < 5000; ++i) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mutex);
      if (seen[last] >= 2) {
        overflowSeen = true;
        break;
      }
    }
  }
  // The reader's thread has stopped and been joined by now, so all its output is in.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(overflowSeen) << "the last file, dropped from the queue, was found by the walk";
  EXPECT_NE(out.find("sensor: inotify queue overflowed; walking the watch folders again"), std::string::npos) << out;
}

TEST(InotifySource, NoSourceWithoutAMassTest) {
  TempDir dir;
  Options options;
  options.Canary = true;
  options.WatchDirs = std::vector<std::string>{dir.path().string()};
  InotifyRun run(dir.path(), inotifyHooks(), options);
  const std::string out = run.stop();
  // Mass off: the started line has no "files=inotify", though an inotify source was handed in.
  EXPECT_NE(out.find("sensor: started (defense=false admin=false mass=false canary=true dirs=1)\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace bw::sensor
