/*
 * Counts recently modified files below the watch folders and reports mass changes and touched
 * canaries, by two routes. `FilePoller::pass` walks the folders with `countModifiedSince` and
 * compares canary states between passes. A notification source runs on a `SourceCounting` reader
 * thread, where `ChangeCounter` removes duplicate notifications and passes each counted path to
 * `ChangeHandler`, whose `BurstWindow` decides when a burst reaches MassCount. `filesLoop` ties
 * them together: while the source watches, it tells the poller not to count mass changes. Once the
 * source stops, the poller counts again and takes the cooldown of the last burst the source
 * reported.
 */
#include "sensor/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>

#include "applog/applog.h"
#include "core/text.h"

namespace bw::sensor {
namespace {

using namespace std::chrono_literals;

// The result keeps nanoseconds, so two writes in the same second still give different mtimes.
SysTime toSysTime(const timespec& ts) {
  return SysTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

struct Entry {
  std::string name;
  unsigned char type;
};

// One walk over the folders of a call, with the counters they share.
class ModifiedCounter {
 public:
  // `since` is the oldest modification time that counts; `cap` bounds both the files examined and
  // the walk as a whole.
  ModifiedCounter(SysTime since, std::int64_t cap) : since_(since), cap_(cap) {}

  void walkFolder(const std::string& folder) {
    // The folder itself may be reached through a link (a home folder whose
    // "Documents" points elsewhere); nothing below it is.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      walk(fd, 0);
      return;
    }
    // Not a folder: one entry of its own. Missing or unreadable: passed over.
    struct stat st {};
    // errno still holds the failure of `open` here. ENOTDIR means the path exists but is not a
    // folder, and it is then counted by its own lstat. Other errors, such as ENOENT, skip it.
    if (errno == ENOTDIR && ::lstat(folder.c_str(), &st) == 0) {
      (void)examine(&st);
    }
  }

  [[nodiscard]] std::int64_t modified() const { return modified_; }

 private:
  // Counts one entry that is not a folder; false once the budget is spent,
  // which ends the walk of the current folder.
  bool examine(const struct stat* st) {
    ++examined_;
    // With a cap of 3, the first three entries are looked at and the fourth returns false. Every
    // later call in the same counter also fails, because `examined_` only grows, so further
    // folders add nothing.
    if (examined_ > cap_) {
      return false;
    }
    // An entry whose stat failed still uses up the budget but is never counted as modified.
    if (st != nullptr && toSysTime(st->st_mtim) >= since_) {
      ++modified_;
    }
    return true;
  }

  // Walks the folder open at `fd` (taken over); false when the walk of the
  // whole watch folder must end.
  bool walk(int fd, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return true;
    }
    std::vector<Entry> entries;
    // Only the first kMaxFolderEntries entries in readdir order are taken. The rest of a very
    // large folder is not looked at.
    while (entries.size() < kMaxFolderEntries) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      entries.push_back({std::string(name), entry->d_type});
    }
    // Sorting by name makes the order of examination within a folder fixed, so the cap falls on
    // the same entries each pass.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const int dirFd = ::dirfd(dir);
    bool go = true;
    for (const Entry& entry : entries) {
      struct stat st {};
      bool haveStat = false;
      bool isFolder = entry.type == DT_DIR;
      // Some filesystems leave `d_type` unknown. The entry is then classified by an lstat-style
      // stat, so a link to a folder counts as a file and is not entered.
      if (entry.type == DT_UNKNOWN) {
        haveStat = ::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        isFolder = haveStat && S_ISDIR(st.st_mode);
      }
      if (isFolder) {
        // Folders below the depth limit are skipped whole; nothing inside them is counted.
        if (depth + 1 > kMaxWalkDepth) {
          continue;
        }
        // O_NOFOLLOW: a folder swapped for a link since it was listed is
        // not entered.
        const int child = ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A child that cannot be opened is passed over. Only a spent budget inside it, which
        // returns false, ends this folder too.
        if (child >= 0 && !walk(child, depth + 1)) {
          go = false;
          break;
        }
        continue;
      }
      if (!haveStat) {
        haveStat = ::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      }
      if (!examine(haveStat ? &st : nullptr)) {
        go = false;
        break;
      }
    }
    ::closedir(dir);
    return go;
  }

  const SysTime since_;
  const std::int64_t cap_;
  std::int64_t examined_ = 0;
  std::int64_t modified_ = 0;
};

// Lexical cleaning without the lower-casing.
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (const std::string_view element : split(path, '/')) {
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// All but the last element of `path`, cleaned; "." without a separator.
std::string parentFolder(std::string_view path) {
  const auto slash = path.rfind('/');
  // "/home/u/canary.txt" gives "/home/u", and "canary" gives ".", so the result is never empty.
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::int64_t wholeSeconds(std::chrono::nanoseconds d) {
  // The value is truncated toward zero, so 90.9s reports 90.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

FileState statFile(const std::string& path) {
  struct stat st {};
  // `stat` follows links, so a canary that is a link reports the state of its target. A missing or
  // empty path reports a file that does not exist.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return {};
  }
  return FileState{true, toSysTime(st.st_mtim), static_cast<std::int64_t>(st.st_size)};
}

bool canaryTouched(const FileState& previous, const FileState& current) {
  // A canary that did not exist before is not reported when it appears; the next pass only records
  // it.
  if (!previous.exists) {
    return false;
  }
  // With the same size, only a changed mtime counts. A file that is gone, or whose size changed,
  // is always touched.
  if (current.exists && current.size == previous.size) {
    return current.mtime != previous.mtime;
  }
  return true;
}

std::int64_t countModifiedSince(const std::vector<std::string>& folders, SysTime since, std::int64_t cap) {
  ModifiedCounter counter(since, cap);
  for (const std::string& folder : folders) {
    // Checked only between folders: one folder may take the count past `cap`, up to the budget of
    // examined entries.
    if (counter.modified() >= cap) {
      break;
    }
    if (!folder.empty()) {
      counter.walkFolder(folder);
    }
  }
  return counter.modified();
}

std::vector<std::string> defaultWatchDirs(const std::filesystem::path& home) {
  std::vector<std::string> dirs;
  if (home.empty()) {
    return dirs;
  }
  for (const char* name : {"Documents", "Desktop", "Downloads", "Pictures"}) {
    const std::string dir = (home / name).string();
    struct stat st {};
    // `stat` follows links, so a home entry that links to a folder is watched too. Names that are
    // missing or not folders are left out.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

std::vector<std::string> defaultWatchDirs() {
  const char* home = std::getenv("HOME");
  return defaultWatchDirs(home != nullptr ? std::filesystem::path(home) : std::filesystem::path());
}

std::vector<std::string> watchRoots(const Options& options) {
  std::vector<std::string> roots;
  // Duplicates are compared as exact strings, so "/a/b" and "/a/b/" are both kept.
  const auto listed = [&roots](const std::string& dir) {
    return std::find(roots.begin(), roots.end(), dir) != roots.end();
  };
  if (options.WatchDirs) {
    for (const std::string& dir : *options.WatchDirs) {
      if (!dir.empty() && !listed(dir)) {
        roots.push_back(dir);
      }
    }
  }
  // Each canary's folder is watched too, so a source can report a change to the canary itself.
  for (const std::string& canary : options.CanaryPaths) {
    const std::string parent = parentFolder(canary);
    if (!parent.empty() && !listed(parent)) {
      roots.push_back(parent);
    }
  }
  return roots;
}

// Lower-casing makes canary matching case-insensitive, so "/Home/U/Bait.txt" matches
// "/home/u/bait.txt".
std::string normalizedPath(std::string_view path) { return lowerUnicode(cleanPath(path)); }

std::set<std::string> normalizedSet(const std::vector<std::string>& paths) {
  std::set<std::string> set;
  for (const std::string& path : paths) {
    set.insert(normalizedPath(path));
  }
  return set;
}

std::int64_t BurstWindow::add(SteadyTime t) {
  std::lock_guard lock(mutex_);
  // With a 90s window, instants at 0s and 30s, and a new add at 100s: the cutoff is 10s, 0s is
  // dropped, and the answer is 2.
  const SteadyTime cutoff = t - window_;
  // Every instant is looked at: handler threads may add theirs slightly out
  // of order, so an old one can sit behind a newer one.
  std::erase_if(times_, [cutoff](SteadyTime x) { return x <= cutoff; });
  times_.push_back(t);
  return static_cast<std::int64_t>(times_.size());
}

ChangeHandler::ChangeHandler(const Options& options, Emit emit, const Clock& clock)
    : options_(options),
      emit_(std::move(emit)),
      clock_(clock),
      canaries_(normalizedSet(options.CanaryPaths)),
      burst_(options.MassWindow) {}

void ChangeHandler::operator()(const std::string& path) {
  const SteadyTime now = clock_.steady();
  if (options_.Canary && !canaries_.empty()) {
    const std::string normalized = normalizedPath(path);
    bool fire = false;
    // `lastCanary_` is shared between handler threads, so it is read and written only under
    // `mutex_`.
    if (canaries_.contains(normalized)) {
      std::lock_guard lock(mutex_);
      const auto it = lastCanary_.find(normalized);
      // The same canary is reported at most once in any five-second span, so a burst of
      // notifications for one write gives one event.
      if (it == lastCanary_.end() || now - it->second > 4'999'999'999ns) {
        lastCanary_[normalized] = now;
        fire = true;
      }
    }
    // Events are emitted outside the lock, so a slow sink does not block other handler threads.
    if (fire && emit_) {
      emit_(std::string(kCanaryTouch), std::string(kCritical), Payload{{"path", path}});
    }
  }
  if (options_.MassFileChange) {
    const std::int64_t n = burst_.add(now);
    // Once the window holds MassCount changes, every further change tests the cooldown. With
    // MassCount 60 and Cooldown 600s, the 60th change in the window fires, and nothing more fires
    // for the next 600s however many changes follow.
    if (n >= options_.MassCount) {
      bool fire = false;
      {
        std::lock_guard lock(mutex_);
        if (!lastMass_ || now - *lastMass_ >= options_.Cooldown) {
          lastMass_ = now;
          fire = true;
        }
      }
      if (fire && emit_) {
        emit_(std::string(kMassFileChange), std::string(kCritical),
              Payload{{"count", n}, {"windowSec", wholeSeconds(options_.MassWindow)}});
      }
    }
  }
}

std::optional<SteadyTime> ChangeHandler::lastMassEvent() {
  std::lock_guard lock(mutex_);
  return lastMass_;
}

ChangeCounter::ChangeCounter(std::chrono::nanoseconds window, const Clock& clock,
                             std::function<void(const std::string&)> count)
    : window_(window), clock_(clock), count_(std::move(count)), lastSweep_(clock.steady()) {}

void ChangeCounter::forgetOld(SteadyTime now) {
  // An entry counted at least one window ago is dropped.
  std::erase_if(counted_, [this, now](const auto& entry) { return now - entry.second >= window_; });
  lastSweep_ = now;
}

void ChangeCounter::operator()(const FileChange& change) {
  const SteadyTime now = clock_.steady();
  // Sweeping at most once per window, or when the map is full, keeps each call cheap between
  // sweeps.
  if (now - lastSweep_ >= window_ || counted_.size() >= kMaxRememberedChanges) {
    forgetOld(now);
  }
  const auto recent = [this, now](const auto it) { return it != counted_.end() && now - it->second < window_; };
  if (!change.renamedFrom.empty()) {
    if (const auto from = counted_.find(change.renamedFrom); recent(from)) {
      // The same file under a new name: the poller, walking afterwards,
      // would find it once.
      const SteadyTime at = from->second;
      counted_.erase(from);
      counted_[change.path] = at;
      return;
    }
  }
  // A path counted within the window is not counted again, so repeated writes to one file count
  // once per window, as one polling walk would see them.
  if (recent(counted_.find(change.path))) {
    return;
  }
  // For a change that is not a write, the file must still exist as a non-folder with an mtime
  // within the window by the wall clock. This matches the poller's test, so an old file renamed
  // into a watch folder does not count.
  if (!change.written) {
    struct stat st {};
    if (::lstat(change.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        toSysTime(st.st_mtim) < clock_.now() - window_) {
      return;
    }
  }
  // When the map is full even after sweeping, the change is still counted but not remembered.
  if (counted_.size() < kMaxRememberedChanges) {
    counted_[change.path] = now;
  }
  count_(change.path);
}

FilePoller::FilePoller(const Options& options, Emit emit, const Clock& clock)
    : options_(options), emit_(std::move(emit)), clock_(clock), massOn_(options.MassFileChange) {}

void FilePoller::noteMassEvent(SteadyTime at) {
  // Only a later instant is kept, so an older burst cannot shorten the cooldown.
  if (!lastMass_ || *lastMass_ < at) {
    lastMass_ = at;
  }
}

void FilePoller::pass() {
  const SysTime now = clock_.now();
  // The cooldown is measured on the steady clock, so that a wall clock set
  // back does not hold the test off for as long as it moved.
  const SteadyTime steadyNow = clock_.steady();
  // During the cooldown of the last burst, whether found here or taken from the source, the
  // folders are not walked at all.
  if (massOn_ && !(lastMass_ && steadyNow - *lastMass_ < options_.Cooldown)) {
    static const std::vector<std::string> kNone;
    // The mtime test uses the wall clock while the cooldown uses the steady clock. An absent
    // WatchDirs walks nothing.
    const std::int64_t n = countModifiedSince(options_.WatchDirs ? *options_.WatchDirs : kNone,
                                              now - options_.MassWindow, options_.MassCap);
    if (n >= options_.MassCount) {
      lastMass_ = steadyNow;
      emit_(std::string(kMassFileChange), std::string(kCritical),
            Payload{{"count", n}, {"windowSec", wholeSeconds(options_.MassWindow)}});
    }
  }
  if (!options_.Canary) {
    return;
  }
  for (const std::string& path : options_.CanaryPaths) {
    const FileState current = statFile(path);
    // The first pass only records states. A canary with no recorded state compares as not
    // existing, so it is not reported.
    if (!firstPass_) {
      const auto it = canaries_.find(path);
      const FileState previous = it != canaries_.end() ? it->second : FileState{};
      if (canaryTouched(previous, current)) {
        emit_(std::string(kCanaryTouch), std::string(kCritical), Payload{{"path", path}, {"removed", !current.exists}});
      }
    }
    // Every pass records the new state, so a canary removed is reported once and then stays silent
    // while it stays missing.
    canaries_[path] = current;
  }
  firstPass_ = false;
}

namespace {

// A notification source counting mass changes on a thread of its own, from
// the moment it opened until it fails or the file loop ends.
class SourceCounting {
 public:
  SourceCounting(const Options& options, const Emit& emit, const Clock& clock)
      : options_(massOnly(options)), handler_(options_, emit, clock) {}
  SourceCounting(const SourceCounting&) = delete;
  SourceCounting& operator=(const SourceCounting&) = delete;
  // Stopping and joining here ends the reader before `handler_` and `options_`, which it uses
  // through `this`, are destroyed.
  ~SourceCounting() {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
  }

  // Opens `source` over the watch folders and starts reading; false (said
  // in the log) when it cannot open.
  bool start(const FileSource& source, const Clock& clock) {
    auto opened = source.open(watchRoots(options_));
    if (!opened) {
      applog::error("sensor: file changes are polled: {} could not watch the folders: {}", source.name,
                    opened.error());
      return false;
    }
    watching_ = true;
    reader_ = std::jthread([this, &clock, name = source.name,
                            watcher = std::shared_ptr<ChangeWatcher>(std::move(*opened))](std::stop_token stop) {
      ChangeCounter counter(options_.MassWindow, clock, [this](const std::string& path) { handler_(path); });
      // The placeholder is always replaced by the run's result or by the caught failure. A run
      // that ends with success, after a stop, logs nothing.
      Result<void> ran = fail("stopped");
      try {
        ran = watcher->run(stop, [&counter](const FileChange& change) { counter(change); });
      } catch (const std::exception& e) {
        ran = fail(e.what());
      } catch (...) {
        ran = fail("unknown failure");
      }
      if (!ran) {
        applog::error("sensor: file changes are polled again: {} stopped: {}", name, ran.error());
      }
      // Set after the run ends, whether it succeeded or failed, so the file loop sees the source
      // as gone on its next wake-up.
      watching_ = false;
    });
    return true;
  }

  [[nodiscard]] bool watching() const { return watching_; }
  [[nodiscard]] std::optional<SteadyTime> lastMassEvent() { return handler_.lastMassEvent(); }

 private:
  // The source counts bursts only, over the watch folders only (not the
  // canaries' folders): canaries stay with the polling passes, whose rule
  // also sees a canary removed.
  static Options massOnly(Options options) {
    options.Canary = false;
    options.CanaryPaths.clear();
    return options;
  }

  const Options options_;
  ChangeHandler handler_;
  std::atomic<bool> watching_{false};
  std::jthread reader_;
};

}  // namespace

void filesLoop(const Options& options, Context& ctx, const Emit& emit, const Clock& clock, const FileSource& source) {
  FilePoller poller(options, emit, clock);
  std::optional<SourceCounting> counting;
  // A source is opened only for mass changes. With MassFileChange off, the loop only polls
  // canaries.
  if (source && options.MassFileChange) {
    counting.emplace(options, emit, clock);
    bool started = false;
    try {
      started = counting->start(source, clock);
    } catch (const std::exception& e) {
      applog::error("sensor: file changes are polled: {} could not watch the folders: {}", source.name, e.what());
    }
    if (!started) {
      // A source that could not open, whether it failed or threw, leaves the loop polling exactly
      // as if there were no source.
      counting.reset();
    }
  }
  do {
    if (counting) {
      const bool watching = counting->watching();
      if (!watching) {
        // The source is gone: the passes count again, after the cooldown of
        // any burst it reported.
        if (const auto last = counting->lastMassEvent()) {
          poller.noteMassEvent(*last);
        }
      }
      // While the source watches, the passes leave mass counting to it. Once it has stopped, the
      // passes count again for the rest of the loop, because nothing reopens the source.
      poller.countMassChanges(!watching);
    }
    try {
      // Only std::exception is caught, so a failed pass is logged and the next one runs after
      // FilePoll.
      poller.pass();
    } catch (const std::exception& e) {
      applog::error("sensor: file pass failed: {}", e.what());
    }
  } while (!clock.waitFor(ctx, options.FilePoll));
}

}  // namespace bw::sensor
