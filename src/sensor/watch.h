#pragma once
// The file sensor: bursts of modified files under the watch folders and any
// change to canary files (decoys expected to stay untouched). This build
// polls; the per-change handler serves a file-change notification source,
// which this platform does not have.

#include <cstdint>
#include <filesystem>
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

// The state of the polling loop: the canary baseline and the instant of the
// last mass-change event. Lives for one run.
class FilePoller {
 public:
  // `options` must have its defaults applied.
  FilePoller(const Options& options, Emit emit, const Clock& clock);
  // One pass at the clock's current time.
  void pass();

 private:
  const Options options_;
  const Emit emit_;
  const Clock& clock_;
  std::unordered_map<std::string, FileState> canaries_;
  std::optional<SteadyTime> lastMass_;
  bool firstPass_ = true;
};

// The file loop: prepares the change handler over the watch roots, then
// polls at once and every FilePoll until `ctx` is cancelled.
void filesLoop(const Options& options, Context& ctx, const Emit& emit, const Clock& clock);

}  // namespace bw::sensor
