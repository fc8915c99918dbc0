// The file sensor over real folders: the mass-change count with its window,
// budget and cooldown, canaries, the change handler, and hostile trees
// (link loops, a link to /, unreadable folders, files vanishing mid-walk,
// names that are not UTF-8).

#include "sensor/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/events.h"
#include "support/temp_dir.h"

namespace bw::sensor {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::TempDir;
namespace fs = std::filesystem;

void setMtime(const fs::path& path, SysTime t) {
  const auto ns = t.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeFile(const fs::path& path, const std::string& content, SysTime mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  setMtime(path, mtime);
}

// `count` files "f0000"... in `dir`, modified at `mtime`.
void fill(const fs::path& dir, int count, SysTime mtime, const std::string& prefix = "f") {
  for (int i = 0; i < count; ++i) {
    writeFile(dir / fmt::format("{}{:04}", prefix, i), "x", mtime);
  }
}

// Runs `count` in a child process without privileges when this one has
// them, so that folder permissions apply.
std::int64_t unprivileged(const std::function<std::int64_t()>& count) {
  if (::geteuid() != 0) {
    return count();
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const std::int64_t n = count();
    (void)!::write(fds[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::int64_t n = -1;
  (void)!::read(fds[0], &n, sizeof n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return n;
}

Options fileOptions(std::vector<std::string> dirs, std::vector<std::string> canaries = {}) {
  Options options;
  options.MassFileChange = true;
  options.Canary = true;
  options.WatchDirs = std::move(dirs);
  options.CanaryPaths = std::move(canaries);
  return withDefaults(options);
}

TEST(CountModifiedSince, WindowAndMissingFolders) {
  TempDir dir;
  const SysTime now = systemClock().now();
  fill(dir / "docs", 5, now - 10s, "new");
  fill(dir / "docs/sub", 3, now - 30s, "new");
  fill(dir / "docs", 4, now - 1h, "old");
  writeFile(dir / "docs/edge", "x", now - 90s);  // exactly at the start of the window: counted
  const std::vector<std::string> folders{(dir / "missing").string(), (dir / "docs").string(), ""};
  EXPECT_EQ(countModifiedSince(folders, now - 90s, 20000), 9);
  EXPECT_EQ(countModifiedSince(folders, now - 20s, 20000), 5);
  EXPECT_EQ(countModifiedSince({(dir / "missing").string()}, now - 90s, 20000), 0);
  EXPECT_EQ(countModifiedSince({}, now - 90s, 20000), 0);
}

TEST(CountModifiedSince, BudgetCountsFilesOverAllFoldersInNameOrder) {
  TempDir dir;
  const SysTime now = systemClock().now();
  // First folder: ten old files, then (in name order) a folder of five
  // recent ones and five recent files at the end.
  fill(dir / "one", 10, now - 1h, "a");
  fill(dir / "one/m", 5, now, "b");
  fill(dir / "one", 5, now, "z");
  fill(dir / "two", 5, now, "c");
  const std::string one = (dir / "one").string();
  const std::string two = (dir / "two").string();
  const struct {
    std::int64_t cap;
    std::int64_t expected;
  } cases[] = {
      {10, 0},    // the budget ends with the old files
      {12, 2},    // two of the sub-folder's
      {15, 5},    // the sub-folder, then the budget is spent
      {19, 9},    // four of the last files
      {20, 10},   // the whole first folder; the second stops at its first file
      {21, 11},   // ... after one of its files
      {100, 15},  // everything
      {3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countModifiedSince({one, two}, now - 90s, c.cap), c.expected) << "cap " << c.cap;
  }
  // The walk stops once the modified count reaches the cap.
  EXPECT_EQ(countModifiedSince({two, one}, now - 90s, 5), 5);
}

TEST(CountModifiedSince, HostileTreeNeitherEscapesNorLoops) {
  TempDir dir;
  const SysTime now = systemClock().now();
  const fs::path root = dir / "watched";
  fill(root / "a", 3, now);
  fill(root / "a/b", 2, now);
  fs::create_directory_symlink("..", root / "a/b/up");  // a loop
  fs::create_directory_symlink(root, root / "a/self");  // another loop
  fs::create_directory_symlink("/", root / "root");     // out of the folder
  fs::create_symlink("/etc/passwd", root / "passwd");   // a file outside
  fs::create_symlink(root / "gone", root / "dangling");
  writeFile(root / std::string("bad\xff\xfe-name"), "x", now);
  writeFile(root / std::string("dir\xc3\x28") / "inner", "x", now);
  fill(root / "locked", 4, now);
  ::chmod((root / "locked").c_str(), 0);
  // Symbolic links count as entries of their own (with their own times).
  for (const char* link : {"a/b/up", "a/self", "root", "passwd", "dangling"}) {
    setMtime(root / link, now);
  }
  // 3 + 2 files, 5 links, 2 oddly named files; the locked folder is passed
  // over (its permissions hold only for a user without privileges).
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(unprivileged([&] { return countModifiedSince({root.string()}, now - 90s, 1'000'000); }), 12);
  EXPECT_EQ(unprivileged([&] { return countModifiedSince({root.string()}, now - 90s, 7); }), 7);
  if (::geteuid() == 0) {
    EXPECT_EQ(countModifiedSince({root.string()}, now - 90s, 1'000'000), 16);
  }
}

TEST(CountModifiedSince, LinksAndFilesAsWatchFolders) {
  TempDir dir;
  const SysTime now = systemClock().now();
  fill(dir / "real", 4, now);
  // A watch folder that is itself a link (a "Documents" kept elsewhere) is
  // walked; nothing below it is followed.
  fs::create_directory_symlink(dir / "real", dir / "Documents");
  EXPECT_EQ(countModifiedSince({(dir / "Documents").string()}, now - 90s, 100), 4);
  // A file named as a watch folder is one entry.
  EXPECT_EQ(countModifiedSince({(dir / "real/f0000").string()}, now - 90s, 100), 1);
}

TEST(CountModifiedSince, DepthIsBounded) {
  TempDir dir;
  const SysTime now = systemClock().now();
  fs::path deep = dir / "d";
  for (int depth = 1; depth <= kMaxWalkDepth + 2; ++depth) {
    deep /= "n";
    if (depth == kMaxWalkDepth || depth == kMaxWalkDepth + 1) {
      writeFile(deep / "file", "x", now);
    }
  }
  fs::create_directories(deep);
  // The file kMaxWalkDepth levels below the watch folder is counted, the one
  // a level deeper is not.
  EXPECT_EQ(countModifiedSince({(dir / "d").string()}, now - 90s, 100), 1);
}

TEST(CountModifiedSince, FilesVanishingMidWalk) {
  TempDir dir;
  const SysTime now = systemClock().now();
  const fs::path root = dir / "churn";
  fill(root, 200, now);
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    for (int round = 0; !stop; ++round) {
      for (int i = 0; i < 50; ++i) {
        const fs::path victim = root / fmt::format("v{:03}", i);
        const fs::path folder = root / fmt::format("w{:03}", i);
        if (round % 2 == 0) {
          std::ofstream(victim) << "x";
          fs::create_directories(folder / "x");
          std::ofstream(folder / "x/y") << "y";
        } else {
          std::error_code ignored;
          fs::remove(victim, ignored);
          fs::remove_all(folder, ignored);
        }
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    const std::int64_t n = countModifiedSince({root.string()}, now - 90s, 20000);
    EXPECT_GE(n, 200);
    EXPECT_LE(n, 300);
    EXPECT_LE(countModifiedSince({root.string()}, now - 90s, 150), 150);
  }
  stop = true;
  churn.join();
}

TEST(FilePoller, MassChangeWithThresholdAndCooldown) {
  TempDir dir;
  FakeClock clock(systemClock().now());
  EventLog log;
  fill(dir / "docs", 59, clock.now() - 5s);
  fill(dir / "docs", 100, clock.now() - 1h, "old");
  FilePoller poller(fileOptions({(dir / "docs").string(), (dir / "missing").string()}), log.emitter(), clock);
  poller.pass();
  EXPECT_EQ(log.size(), 0u) << "59 recent files are no burst";

  writeFile(dir / "docs/the-60th", "x", clock.now());
  poller.pass();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.events()[0].kind, "MASS_FILE_CHANGE");
  EXPECT_EQ(log.events()[0].severity, "critical");
  EXPECT_EQ(log.events()[0].payload, R"({"count":60,"windowSec":90})");

  // Within the cooldown a second burst raises nothing.
  clock.advance(590s);
  fill(dir / "docs", 80, clock.now(), "again");
  poller.pass();
  EXPECT_EQ(log.size(), 1u);
  // Ten minutes after the event the test runs again.
  clock.advance(10s);
  poller.pass();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.events()[1].payload, R"({"count":80,"windowSec":90})");
}

TEST(FilePoller, BurstBeyondTheBudgetGoesUnseen) {
  TempDir dir;
  FakeClock clock(systemClock().now());
  EventLog log;
  fill(dir / "docs", 200, clock.now() - 1h, "a");
  fill(dir / "docs", 70, clock.now(), "z");
  Options options = fileOptions({(dir / "docs").string()});
  options.MassCap = 200;
  FilePoller(options, log.emitter(), clock).pass();
  EXPECT_EQ(log.size(), 0u);
  options.MassCap = 260;
  FilePoller(options, log.emitter(), clock).pass();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.events()[0].payload, R"({"count":60,"windowSec":90})");
}

TEST(FilePoller, Canaries) {
  TempDir dir;
  FakeClock clock(systemClock().now());
  EventLog log;
  const SysTime before = clock.now() - 1h;
  const std::string deleted = (dir / "deleted.docx").string();
  const std::string resized = (dir / "resized.xlsx").string();
  const std::string retimed = (dir / "retimed.pdf").string();
  const std::string created = (dir / "created.txt").string();
  const std::string steady = (dir / "steady.txt").string();
  const std::string odd = (dir / std::string("odd\xff.txt")).string();
  for (const auto& path : {deleted, resized, retimed, steady, odd}) {
    writeFile(path, "12345", before);
  }
  Options options = fileOptions({}, {deleted, resized, retimed, created, steady, odd});
  FilePoller poller(options, log.emitter(), clock);
  poller.pass();
  EXPECT_EQ(log.size(), 0u) << "the first pass only records the baseline";

  fs::remove(deleted);
  writeFile(resized, "123456", before);
  writeFile(retimed, "54321", before + 1s);
  writeFile(created, "new", before);
  fs::remove(odd);
  clock.advance(45s);
  poller.pass();
  const auto events = log.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, "CANARY_TOUCH");
  EXPECT_EQ(events[0].severity, "critical");
  EXPECT_EQ(events[0].payload, R"({"path":")" + deleted + R"(","removed":true})");
  EXPECT_EQ(events[1].payload, R"({"path":")" + resized + R"(","removed":false})");
  EXPECT_EQ(events[2].payload, R"({"path":")" + retimed + R"(","removed":false})");
  // Bytes that are not UTF-8 are written as U+FFFD.
  EXPECT_EQ(events[3].payload, R"({"path":")" + (dir / "odd\xef\xbf\xbd.txt").string() + R"(","removed":true})");

  // Still missing, unchanged: nothing more.
  clock.advance(45s);
  poller.pass();
  EXPECT_EQ(log.size(), 4u);
}

TEST(FilePoller, SwitchesOff) {
  TempDir dir;
  FakeClock clock(systemClock().now());
  EventLog log;
  fill(dir / "docs", 70, clock.now());
  writeFile(dir / "canary", "x", clock.now());
  Options options = fileOptions({(dir / "docs").string()}, {(dir / "canary").string()});
  options.MassFileChange = false;
  options.Canary = false;
  FilePoller poller(options, log.emitter(), clock);
  poller.pass();
  fs::remove(dir / "canary");
  poller.pass();
  EXPECT_EQ(log.size(), 0u);
}

TEST(StatFile, FollowsLinksAndReportsFailures) {
  TempDir dir;
  const SysTime t = SysTime(1'700'000'000s + 250ms);
  writeFile(dir / "target", "abc", t);
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(statFile((dir / "link").string()), (FileState{true, t, 3}));
  EXPECT_EQ(statFile((dir / "missing").string()), FileState{});
  EXPECT_EQ(statFile(""), FileState{});
}

TEST(CanaryTouched, Rules) {
  const SysTime t = SysTime(1'700'000'000s);
  const FileState absent;
  const FileState file{true, t, 10};
  const struct {
    FileState previous;
    FileState current;
    bool touched;
  } cases[] = {
      {absent, file, false},                       // came into existence
      {absent, absent, false},                     // never there
      {file, file, false},                         // unchanged
      {file, absent, true},                        // removed
      {file, FileState{true, t, 11}, true},        // other size
      {file, FileState{true, t + 1ns, 10}, true},  // same size, new time
      {file, FileState{true, t - 1s, 10}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canaryTouched(c.previous, c.current), c.touched);
  }
}

TEST(ChangeHandler, CanaryAtMostOncePerFiveSeconds) {
  FakeClock clock;
  EventLog log;
  Options options = fileOptions({}, {"/home/u/Documents/Canary.docx"});
  options.MassFileChange = false;
  ChangeHandler handler(options, log.emitter(), clock);
  handler("/home/u/Documents/./canary.DOCX");
  clock.advance(3s);
  handler("/home/u//Documents/Canary.docx");
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(log.events()[0].payload, R"({"path":"/home/u/Documents/./canary.DOCX"})");
  clock.advance(2s);  // 5 s after the event
  handler("/home/u/Documents/x/../Canary.docx");
  EXPECT_EQ(log.size(), 2u);
  clock.advance(6s);
  handler("/home/u/Documents/Canary.docx");
  EXPECT_EQ(log.size(), 3u);
  handler("/home/u/Documents/other.docx");
  EXPECT_EQ(log.size(), 3u);
}

TEST(ChangeHandler, BurstOfSixtyWithinTheWindow) {
  FakeClock clock;
  EventLog log;
  ChangeHandler handler(fileOptions({"/w"}), log.emitter(), clock);
  for (int i = 0; i < 59; ++i) {
    handler(fmt::format("/w/f{}", i));
    clock.advance(1s);
  }
  EXPECT_EQ(log.size(), 0u);
  handler("/w/the-60th");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.events()[0].kind, "MASS_FILE_CHANGE");
  EXPECT_EQ(log.events()[0].payload, R"({"count":60,"windowSec":90})");
  for (int i = 0; i < 500; ++i) {
    clock.advance(1s);
    handler("/w/more");
  }
  EXPECT_EQ(log.size(), 1u) << "nothing until the cooldown has passed";
  clock.advance(100s);  // 600 s after the event; the earlier notifications have left the window
  for (int i = 0; i < 60; ++i) {
    handler("/w/after");
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.events()[1].payload, R"({"count":60,"windowSec":90})");
}

TEST(BurstWindow, KeepsOnlyInstantsInsideTheWindow) {
  BurstWindow window(90s);
  const SteadyTime t0{};
  EXPECT_EQ(window.add(t0), 1);
  EXPECT_EQ(window.add(t0 + 10s), 2);
  EXPECT_EQ(window.add(t0 + 89s), 3);
  EXPECT_EQ(window.add(t0 + 90s), 3) << "t0 is not strictly after t - window";
  EXPECT_EQ(window.add(t0 + 200s), 1);

  // An instant added late (a handler thread that read the clock earlier)
  // still leaves the window on time.
  BurstWindow late(90s);
  EXPECT_EQ(late.add(t0 + 100s), 1);
  EXPECT_EQ(late.add(t0 + 50s), 2);
  EXPECT_EQ(late.add(t0 + 145s), 2) << "t0+50s is not strictly after t - window, t0+100s is";
}

TEST(Paths, NormalisedAndRoots) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/../C", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"/Home/ÄRGER.txt", "/home/ärger.txt"},
      {std::string("/x/\xff"), std::string("/x/\xff")},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalizedPath(in), out) << in;
  }
  EXPECT_EQ(normalizedSet({"/A", "/a/", "/b"}), (std::set<std::string>{"/a", "/b"}));

  Options options;
  options.WatchDirs = std::vector<std::string>{"/w/a", "", "/w/b", "/w/a"};
  options.CanaryPaths = {"/w/b/c1", "/x//y/c2", "c3", "/x/y/c4"};
  EXPECT_EQ(watchRoots(options), (std::vector<std::string>{"/w/a", "/w/b", "/x/y", "."}));
}

TEST(DefaultWatchDirs, ExistingFoldersUnderHome) {
  TempDir home;
  fs::create_directories(home / "Pictures");
  fs::create_directories(home / "Documents");
  writeFile(home / "Desktop", "not a folder", systemClock().now());
  EXPECT_EQ(defaultWatchDirs(home.path()),
            (std::vector<std::string>{(home / "Documents").string(), (home / "Pictures").string()}));
  EXPECT_TRUE(defaultWatchDirs(fs::path()).empty());
}

}  // namespace
}  // namespace bw::sensor
