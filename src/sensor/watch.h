#pragma once
// The file sensor: bursts of modified files under the watch folders and any
// change to canary files (decoys expected to stay untouched). It polls; when
// the hooks give it a file-change notification source, the source's changes
// feed the per-change handler for bursts instead, each changed file counted
// once per window as the poller counts it, and canaries are still polled.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "sensor/sensor.h"

namespace bw::sensor {

// Folders nested deeper than this below a watch folder are not walked (each
// level holds one open descriptor while it is walked).
inline constexpr int kMaxWalkDepth = 128;
// Names read from one folder at most; a folder with more is walked over the
// first ones read.
inline constexpr std::size_t kMaxFolderEntries = 200'000;

// What is remembered of a canary file.
struct FileState {
  bool exists = false;  // the file could be examined
  SysTime mtime{};
  std::int64_t size = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The state of `path`, following links; exists false when it cannot be
// examined.
FileState statFile(const std::string& path);

// A canary counts as touched when it existed before and is now gone, has
// another size, or has the same size and another modification time. A
// canary that comes into existence is not touched.
bool canaryTouched(const FileState& previous, const FileState& current);

// Counts the files under `folders` modified at or after `since`. The trees
// are walked in byte order of the names; symbolic links below a folder are
// counted as entries of their own and never followed, and no folder is
// entered through a link. At most `cap` entries that are not folders are
// examined over all folders together; once that is spent each later folder
// stops at its first file. Entries whose details cannot be read count as
// examined, not as modified; folders that cannot be opened are passed over.
std::int64_t countModifiedSince(const std::vector<std::string>& folders, SysTime since, std::int64_t cap);

// "Documents", "Desktop", "Downloads" and "Pictures" under `home`, in that
// order, each only if it is a folder. Empty without a home folder.
std::vector<std::string> defaultWatchDirs(const std::filesystem::path& home);
// The same under the user's home folder ($HOME).
std::vector<std::string> defaultWatchDirs();

// The folders a notification source would watch: the watch folders without
// empty entries and exact repeats, then the folder of each canary not listed
// yet.
std::vector<std::string> watchRoots(const Options& options);

// `path` cleaned lexically (repeated separators collapsed, "." dropped, ".."
// resolved against the element before it, no trailing separator; "." when
// nothing is left), then lower-cased.
std::string normalizedPath(std::string_view path);
std::set<std::string> normalizedSet(const std::vector<std::string>& paths);

// Sliding-window counter of change notifications.
class BurstWindow {
 public:
  explicit BurstWindow(std::chrono::nanoseconds window) : window_(window) {}
  // Drops the instants not strictly after `t` − window, appends `t` and
  // answers how many instants are held.
  std::int64_t add(SteadyTime t);

 private:
  std::mutex mutex_;
  std::vector<SteadyTime> times_;  // oldest first
  const std::chrono::nanoseconds window_;
};

// The per-change handler for a notification source: a canary path raises
// "CANARY_TOUCH" at most once per 5 seconds per canary; every notification
// counts towards a burst, and a burst of MassCount within MassWindow raises
// "MASS_FILE_CHANGE" at most once per Cooldown. Safe for concurrent calls;
// the callback is called outside the locks.
class ChangeHandler {
 public:
  ChangeHandler(const Options& options, Emit emit, const Clock& clock);
  void operator()(const std::string& path);
  // When the handler last raised "MASS_FILE_CHANGE"; none before the first.
  [[nodiscard]] std::optional<SteadyTime> lastMassEvent();

 private:
  const Options options_;
  const Emit emit_;
  const Clock& clock_;
  const std::set<std::string> canaries_;
  BurstWindow burst_;
  std::mutex mutex_;
  std::unordered_map<std::string, SteadyTime> lastCanary_;
  std::optional<SteadyTime> lastMass_;
};

// Changed paths remembered at most by a `ChangeCounter`; beyond it a new path
// is counted without being remembered.
inline constexpr std::size_t kMaxRememberedChanges = 65'536;

// Turns a notification source's changes into the files the poller would
// count, each handed to `count` once: a file whose content was written, or
// one that appeared, was renamed or changed its details and has a
// modification time inside the window (folders are never counted). A path
// counted within the last `window` is not counted again, and a counted file
// renamed within the window is not counted again under its new name. Used
// from one thread.
class ChangeCounter {
 public:
  ChangeCounter(std::chrono::nanoseconds window, const Clock& clock, std::function<void(const std::string&)> count);
  void operator()(const FileChange& change);

 private:
  void forgetOld(SteadyTime now);

  const std::chrono::nanoseconds window_;
  const Clock& clock_;
  const std::function<void(const std::string&)> count_;
  std::unordered_map<std::string, SteadyTime> counted_;  // path → when it was counted
  SteadyTime lastSweep_{};
};

// The state of the polling loop: the canary baseline and the instant of the
// last mass-change event. Lives for one run.
class FilePoller {
 public:
  // `options` must have its defaults applied.
  FilePoller(const Options& options, Emit emit, const Clock& clock);
  // One pass at the clock's current time.
  void pass();
  // Whether passes test for mass changes (Options.MassFileChange at first):
  // off while a notification source counts them.
  void countMassChanges(bool on) { massOn_ = on && options_.MassFileChange; }
  // A mass-change event raised elsewhere at `at`: the cooldown runs from it.
  void noteMassEvent(SteadyTime at);

 private:
  const Options options_;
  const Emit emit_;
  const Clock& clock_;
  std::unordered_map<std::string, FileState> canaries_;
  std::optional<SteadyTime> lastMass_;
  bool firstPass_ = true;
  bool massOn_;
};

// The file loop: polls at once and every FilePoll until `ctx` is cancelled.
// With a notification source (and MassFileChange on) it first opens the
// source over the watch folders and counts mass changes from it on a thread
// of its own, while the passes look at canaries only; when the source cannot
// open, or later fails, the passes count mass changes again (said once in
// the log).
void filesLoop(const Options& options, Context& ctx, const Emit& emit, const Clock& clock,
               const FileSource& source = {});

}  // namespace bw::sensor
