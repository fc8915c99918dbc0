#pragma once
// Portable profiles: the user-level settings of an agent (what the health
// watch watches and how often, sensors and notifications, the collection
// mode, interval and retention) as a small JSON document, without anything
// that identifies the machine or grants access. Exported for backup,
// imported to restore or to copy a setup; the fleet's health configuration
// is recorded through `SetHealthWatch`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

namespace bw::config {

inline constexpr std::string_view kProfileKind = "brackenwatch.profile";
// Import modes. "merge" is the only word that merges; any other replaces.
inline constexpr std::string_view kApplyMerge = "merge";
inline constexpr std::string_view kApplyReplace = "replace";
// A profile list longer than this is refused on import.
inline constexpr std::size_t kMaxProfileListEntries = 1000;

struct ProfileHealth {
  std::vector<WatchSvc> WatchedServices;
  std::vector<WatchTask> WatchedTasks;
  std::int64_t HealthPollSeconds = 0;
  bool HealthWatchDisabled = false;
  bool HealthNotifyDisabled = false;
  friend bool operator==(const ProfileHealth&, const ProfileHealth&) = default;
};

struct ProfileSensors {
  bool SensorsDisabled = false;
  std::vector<std::string> SecurityServices;
  friend bool operator==(const ProfileSensors&, const ProfileSensors&) = default;
};

struct ProfileCollect {
  std::string Mode;
  std::int64_t IntervalSeconds = 0;
  std::int64_t RetentionDays = 0;
  friend bool operator==(const ProfileCollect&, const ProfileCollect&) = default;
};

struct Profile {
  std::int64_t SchemaVersion = 0;
  std::string Kind;
  ProfileHealth Health;
  ProfileSensors Sensors;
  ProfileCollect Collection;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The document, fields in order; the three sections are always written.
json::Record EncodeProfile(const Profile& profile);
// Strict: a value of the wrong type is an error, unknown keys are ignored,
// missing keys stay zero.
Result<Profile> DecodeProfile(const json::Map& document);

// Why a profile body was refused, as the API's error word.
enum class ProfileRefusal { Invalid, WrongKind };
std::string_view ErrorWord(ProfileRefusal refusal);  // "invalid_profile", "not_a_brackenwatch_profile"

// Reads the body of a profile import: the first JSON value must be a profile
// document (lists of at most kMaxProfileListEntries entries) whose "kind" is
// empty or "brackenwatch.profile". The schema version is not examined.
std::expected<Profile, ProfileRefusal> ReadProfileBody(std::string_view body);

// The import mode for the "mode" query parameter: "replace" only for exactly
// that word, otherwise "merge".
std::string_view ImportMode(std::string_view query);

// The profile of the current settings.
Profile ExportProfile(const Record& record);
Profile ExportProfile(const Config& config);

// Applies `profile` to the record in `mode` ("merge", or anything else for
// replace); no locking, no saving.
void applyProfile(Record& record, std::string_view mode, const Profile& profile);

// Under the save lock: applies the profile, publishes and saves. The save
// error is returned; the change stays in effect for this run either way.
Result<void> ApplyProfile(Config& config, std::string_view mode, const Profile& profile);

// Under the save lock: replaces both watch lists and sets the poll period
// when it is above 0, then saves.
Result<void> SetHealthWatch(Config& config, std::vector<WatchSvc> services, std::vector<WatchTask> tasks,
                            std::int64_t pollSeconds);

}  // namespace bw::config
