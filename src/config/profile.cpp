/*
 * Converts profiles to and from JSON, checks import bodies, and moves settings between a Profile
 * and the config Record. On import, ReadProfileBody parses the body, decodes it, then checks list
 * sizes and kind; ImportMode picks the mode; ApplyProfile runs applyProfile inside config.Update.
 * On export, ExportProfile copies the record into a new profile with version 1 and the profile
 * kind. applyProfile treats zero or empty poll, mode, interval and retention values as "keep
 * current", but always copies the booleans and the security services.
 */
#include "config/profile.h"

#include <unordered_map>
#include <utility>

#include "core/json_body.h"

namespace bw::config {
namespace {

// An empty list writes no key at all. Decoding then leaves that list empty, so an exported profile
// reads back equal.
template <class Watch, class EncodeFn>
void putWatches(json::Record& out, const char* key, const std::vector<Watch>& watches, EncodeFn encode) {
  if (watches.empty()) {
    return;
  }
  // The key is assigned a fresh array first and then borrowed, so each entry is pushed into the
  // document in place.
  auto& list = out[key] = json::Record::array();
  for (const auto& watch : watches) {
    list.push_back(encode(watch));
  }
}

void decodeHealth(json::Decoder& in, ProfileHealth& out) {
  in.objects("watchedServices", out.WatchedServices, DecodeWatchSvc)
      .objects("watchedTasks", out.WatchedTasks, DecodeWatchTask)
      .field("healthPollSeconds", out.HealthPollSeconds)
      .field("healthWatchDisabled", out.HealthWatchDisabled)
      .field("healthNotifyDisabled", out.HealthNotifyDisabled);
}

void decodeSensors(json::Decoder& in, ProfileSensors& out) {
  in.field("sensorsDisabled", out.SensorsDisabled).field("securityServices", out.SecurityServices);
}

void decodeCollect(json::Decoder& in, ProfileCollect& out) {
  in.field("mode", out.Mode).field("intervalSeconds", out.IntervalSeconds).field("retentionDays", out.RetentionDays);
}

// Merges `incoming` into `current` by name: an entry whose name is already
// listed replaces the last entry of that name in place, a new name is
// appended, an empty name is skipped.
template <class Watch>
void mergeByName(std::vector<Watch>& current, const std::vector<Watch>& incoming) {
  // Each name maps to its last position, because later indices overwrite earlier ones. With
  // current [A, B, A] and incoming [A], current[2] is replaced and current[0] stays. Duplicates
  // within incoming collapse: with incoming [C, C'], C is appended and C' then replaces it.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < current.size(); ++i) {
    index[current[i].Name] = i;
  }
  for (const auto& watch : incoming) {
    // Only merge skips empty names; replace copies the incoming lists as they are.
    if (watch.Name.empty()) {
      continue;
    }
    if (auto it = index.find(watch.Name); it != index.end()) {
      current[it->second] = watch;
      continue;
    }
    index.emplace(watch.Name, current.size());
    current.push_back(watch);
  }
}

// All three lists are capped, including SecurityServices, even though that list is always copied
// whole and never merged.
bool withinLimits(const Profile& profile) {
  return profile.Health.WatchedServices.size() <= kMaxProfileListEntries &&
         profile.Health.WatchedTasks.size() <= kMaxProfileListEntries &&
         profile.Sensors.SecurityServices.size() <= kMaxProfileListEntries;
}

}  // namespace

json::Record EncodeProfile(const Profile& p) {
  json::Record health = json::Record::object();
  putWatches(health, "watchedServices", p.Health.WatchedServices, EncodeWatchSvc);
  putWatches(health, "watchedTasks", p.Health.WatchedTasks, EncodeWatchTask);
  json::putIf(health, "healthPollSeconds", p.Health.HealthPollSeconds);
  json::putIf(health, "healthWatchDisabled", p.Health.HealthWatchDisabled);
  json::putIf(health, "healthNotifyDisabled", p.Health.HealthNotifyDisabled);

  json::Record sensors = json::Record::object();
  json::putIf(sensors, "sensorsDisabled", p.Sensors.SensorsDisabled);
  json::putIf(sensors, "securityServices", p.Sensors.SecurityServices);

  json::Record collection = json::Record::object();
  json::putIf(collection, "mode", p.Collection.Mode);
  json::putIf(collection, "intervalSeconds", p.Collection.IntervalSeconds);
  json::putIf(collection, "retentionDays", p.Collection.RetentionDays);

  json::Record out = json::Record::object();
  out["schemaVersion"] = p.SchemaVersion;
  out["kind"] = p.Kind;
  out["health"] = std::move(health);
  out["sensors"] = std::move(sensors);
  out["collection"] = std::move(collection);
  return out;
}

// Each section is decoded into an optional, so an absent section falls back to default values
// instead of failing.
Result<Profile> DecodeProfile(const json::Map& document) {
  Profile profile;
  std::optional<ProfileHealth> health;
  std::optional<ProfileSensors> sensors;
  std::optional<ProfileCollect> collection;
  json::Decoder in(document, "profile");
  in.field("schemaVersion", profile.SchemaVersion)
      .field("kind", profile.Kind)
      .section("health", health, decodeHealth)
      .section("sensors", sensors, decodeSensors)
      .section("collection", collection, decodeCollect);
  // The error is checked once, after the whole chain has run.
  if (in.error()) {
    return std::unexpected(*in.error());
  }
  profile.Health = std::move(health).value_or(ProfileHealth{});
  profile.Sensors = std::move(sensors).value_or(ProfileSensors{});
  profile.Collection = std::move(collection).value_or(ProfileCollect{});
  return profile;
}

// The trailing return covers a value outside the two enumerators.
std::string_view ErrorWord(ProfileRefusal refusal) {
  switch (refusal) {
    case ProfileRefusal::Invalid: return "invalid_profile";
    case ProfileRefusal::WrongKind: return "not_a_brackenwatch_profile";
  }
  return "invalid_profile";
}

// The checks run in this order: parse, decode, list sizes, kind. A body that is both oversized and
// of the wrong kind is therefore reported as Invalid, and an empty kind is accepted.
std::expected<Profile, ProfileRefusal> ReadProfileBody(std::string_view body) {
  auto document = json::parseBody(body);
  if (!document) {
    return std::unexpected(ProfileRefusal::Invalid);
  }
  auto profile = DecodeProfile(*document);
  if (!profile || !withinLimits(*profile)) {
    return std::unexpected(ProfileRefusal::Invalid);
  }
  if (!profile->Kind.empty() && profile->Kind != kProfileKind) {
    return std::unexpected(ProfileRefusal::WrongKind);
  }
  return std::move(*profile);
}

// Only an exact match selects replace: "Replace" or "" both give merge.
std::string_view ImportMode(std::string_view query) { return query == kApplyReplace ? kApplyReplace : kApplyMerge; }

// A record without Monitoring leaves the health and sensor sections at their defaults.
Profile ExportProfile(const Record& record) {
  Profile p;
  p.SchemaVersion = 1;
  p.Kind = std::string(kProfileKind);
  if (const auto& m = record.Monitoring) {
    p.Health = {m->WatchedServices, m->WatchedTasks, m->HealthPollSeconds, m->HealthWatchDisabled,
                m->HealthNotifyDisabled};
    p.Sensors = {m->SensorsDisabled, m->SecurityServices};
  }
  p.Collection = {record.Mode, record.IntervalSeconds, record.RetentionDays};
  return p;
}

Profile ExportProfile(const Config& config) { return ExportProfile(*config.view()); }

void applyProfile(Record& record, std::string_view mode, const Profile& profile) {
  // Monitoring is created when absent, so any applied profile leaves the record with one.
  Monitoring& m = record.Monitoring ? *record.Monitoring : record.Monitoring.emplace();
  const ProfileHealth& health = profile.Health;
  // Only the exact word "merge" merges; every other mode string replaces both watch lists.
  if (mode == kApplyMerge) {
    mergeByName(m.WatchedServices, health.WatchedServices);
    mergeByName(m.WatchedTasks, health.WatchedTasks);
  } else {
    m.WatchedServices = health.WatchedServices;
    m.WatchedTasks = health.WatchedTasks;
  }
  // These are overwritten in both modes, so a profile that omits them sets false and an empty
  // list.
  m.HealthWatchDisabled = health.HealthWatchDisabled;
  m.HealthNotifyDisabled = health.HealthNotifyDisabled;
  m.SensorsDisabled = profile.Sensors.SensorsDisabled;
  m.SecurityServices = profile.Sensors.SecurityServices;
  // A poll of 0 or less keeps the current value. For example, a profile with 0 and a record with
  // 60 leave 60.
  if (health.HealthPollSeconds > 0) {
    m.HealthPollSeconds = health.HealthPollSeconds;
  }

  const ProfileCollect& collection = profile.Collection;
  // Empty mode and non-positive interval or retention keep the record's values; no range clamping
  // is done here.
  if (!collection.Mode.empty()) {
    record.Mode = collection.Mode;
  }
  if (collection.IntervalSeconds > 0) {
    record.IntervalSeconds = collection.IntervalSeconds;
  }
  if (collection.RetentionDays > 0) {
    record.RetentionDays = collection.RetentionDays;
  }
}

// The result of config.Update is returned unchanged; the only edit made is applyProfile's.
Result<void> ApplyProfile(Config& config, std::string_view mode, const Profile& profile) {
  return config.Update([&](Record& record) { applyProfile(record, mode, profile); });
}

Result<void> SetHealthWatch(Config& config, std::vector<WatchSvc> services, std::vector<WatchTask> tasks,
                            std::int64_t pollSeconds) {
  // Both lists are replaced wholesale, with no merge and no skipping of empty names.
  return config.Update([&](Record& record) {
    Monitoring& m = record.Monitoring ? *record.Monitoring : record.Monitoring.emplace();
    m.WatchedServices = services;
    m.WatchedTasks = tasks;
    // A non-positive poll keeps the current period.
    if (pollSeconds > 0) {
      m.HealthPollSeconds = pollSeconds;
    }
  });
}

}  // namespace bw::config
