/*
 * Tests for how profiles are written as JSON, read back from request bodies with a refusal word,
 * exported from a configuration record and applied to one, and for the preset catalogue. Small
 * helpers build a profile from JSON text and a record around a chosen monitoring section.
 * applyProfile works on a bare Record; ApplyProfile and SetHealthWatch go through a Config and
 * also write its file, so those tests check what lands on disk in a temporary folder. Presets feed
 * the same apply path as imported profiles, so the merge and replace rules hold for both.
 */
#include "config/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/presets.h"
#include "core/json.h"
#include "support/temp_dir.h"

namespace bw::config {
namespace {

using testing::TempDir;

// Parse and decode failures are only non-fatal expectations. The helper then returns an empty
// Profile, so the calling test keeps running and applies an empty profile instead of stopping.
Profile profileFromJSON(const std::string& text) {
  auto document = json::parse(text);
  EXPECT_TRUE(document.has_value()) << text;
  auto profile = DecodeProfile(*document);
  EXPECT_TRUE(profile.has_value()) << text;
  return profile.value_or(Profile{});
}

// A subscriber with the fields set that make the record count as enrolled; the lock test checks
// IsEnrolled on the reloaded file.
config::Subscriber enrolled() {
  config::Subscriber s;
  s.Enrolled = true;
  s.ApiBaseURL = "https://fleet";
  s.AgentGUID = "g";
  return s;
}

// Monitoring with the fields the switch tests look at.
Monitoring switches(bool sensorsOff, std::vector<std::string> security, bool watchOff, std::int64_t poll,
                    bool notifyOff) {
  // Enabled and HeartbeatSeconds are fixed to the values of the starting section in
  // SwitchesAndCollection. Because the expected value always carries them, those checks prove that
  // applying a profile leaves them alone.
  Monitoring m;
  m.Enabled = true;
  m.HeartbeatSeconds = 120;
  m.SensorsDisabled = sensorsOff;
  m.SecurityServices = std::move(security);
  m.HealthWatchDisabled = watchOff;
  m.HealthPollSeconds = poll;
  m.HealthNotifyDisabled = notifyOff;
  return m;
}

// Everything outside monitoring keeps Defaults(). The tests expect that to mean mode "on-demand",
// 60 seconds and 14 days of retention.
Record withMonitoring(Monitoring m) {
  Record record = Defaults();
  record.Monitoring = std::move(m);
  return record;
}

// ---- The document ----------------------------------------------------------

TEST(ProfileDocument, EncodesFieldsInOrderAndOmitsEmptyValues) {
  Profile p;
  p.SchemaVersion = 1;
  p.Kind = "brackenwatch.profile";
  // WatchSvc is built as name, severity, notify. WatchTask is built as name, severity,
  // maxRunAgeMinutes, notify.
  p.Health.WatchedServices = {{"Spooler", "high", "default"}, {"A<B", "", ""}};
  p.Health.WatchedTasks = {{"\\Nightly", "low", 90, "silent"}};
  p.Health.HealthPollSeconds = 30;
  p.Health.HealthNotifyDisabled = true;
  p.Sensors.SecurityServices = {"WinDefend"};
  // Collection is built as mode, interval, retention.
  p.Collection = {"background", 120, 0};
  EXPECT_EQ(json::compact(EncodeProfile(p)),
            R"({"schemaVersion":1,"kind":"brackenwatch.profile","health":{"watchedServices":[)"
            R"({"name":"Spooler","severity":"high","notify":"default"},{"name":"A\u003cB"}],)"
            R"("watchedTasks":[{"name":"\\Nightly","severity":"low","maxRunAgeMinutes":90,"notify":"silent"}],)"
            R"("healthPollSeconds":30,"healthNotifyDisabled":true},"sensors":{"securityServices":["WinDefend"]},)"
            R"("collection":{"mode":"background","intervalSeconds":120}})");
}

// Omission applies inside sections only. The top-level fields and the three section objects are
// written even when every value is empty or zero.
TEST(ProfileDocument, EmptySectionsAreStillWritten) {
  EXPECT_EQ(json::compact(EncodeProfile(Profile{})),
            R"({"schemaVersion":0,"kind":"","health":{},"sensors":{},"collection":{}})");
}

// Every field holds a non-default value here, so a field lost by encode or decode cannot hide
// behind the omission of empty values. Health is built as services, tasks, poll, watch-off,
// notify-off.
TEST(ProfileDocument, RoundTrips) {
  Profile p;
  p.SchemaVersion = 1;
  p.Kind = "brackenwatch.profile";
  p.Health = {{{"a", "low", "silent"}}, {{"t", "high", 5, ""}}, 45, true, true};
  p.Sensors = {true, {"x", "y"}};
  p.Collection = {"on-demand", 30, 7};
  auto decoded = DecodeProfile(*json::parse(json::compact(EncodeProfile(p))));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, p);
}

// Both oversized bodies hold kMaxProfileListEntries + 1 entries, one past the limit; the next test
// shows that exactly the limit is accepted. Wrong JSON types, non-integer numbers and non-object
// roots give invalid_profile. A kind that is non-empty but not exactly "brackenwatch.profile"
// (case and a trailing space count) gives the other word. An absent or empty kind, any
// schemaVersion, unknown keys and a null section are all accepted.
TEST(ProfileBody, RefusalsCarryTheDocumentedWords) {
  std::string hugeList = R"({"health":{"watchedServices":[)";
  for (std::size_t i = 0; i <= kMaxProfileListEntries; ++i) {
    // The std::string on the right makes + concatenate rather than add pointers. Every entry but
    // the first gets a leading comma.
    hugeList += (i ? "," : "") + std::string(R"({"name":"s)") + std::to_string(i) + "\"}";
  }
  hugeList += "]}}";
  std::string hugeServices = R"({"sensors":{"securityServices":[)";
  for (std::size_t i = 0; i <= kMaxProfileListEntries; ++i) {
    hugeServices += i ? ",\"x\"" : "\"x\"";
  }
  hugeServices += "]}}";

  const struct {
    std::string body;
    const char* word;  // nullptr: accepted
  } cases[] = {
      {"", "invalid_profile"},
      {"not json", "invalid_profile"},
      {"{\"kind\":", "invalid_profile"},
      {"[]", "invalid_profile"},
      {"\"brackenwatch.profile\"", "invalid_profile"},
      {"42", "invalid_profile"},
      {"null", "invalid_profile"},
      {R"({"schemaVersion":"1"})", "invalid_profile"},
      {R"({"schemaVersion":1.5})", "invalid_profile"},
      {R"({"kind":7})", "invalid_profile"},
      {R"({"health":[]})", "invalid_profile"},
      {R"({"health":{"watchedServices":{"name":"x"}}})", "invalid_profile"},
      {R"({"health":{"watchedServices":["Spooler"]}})", "invalid_profile"},
      {R"({"health":{"watchedTasks":[{"name":"t","maxRunAgeMinutes":"5"}]}})", "invalid_profile"},
      {R"({"health":{"healthWatchDisabled":"true"}})", "invalid_profile"},
      {R"({"sensors":{"securityServices":"WinDefend"}})", "invalid_profile"},
      {R"({"collection":{"intervalSeconds":"60"}})", "invalid_profile"},
      {hugeList, "invalid_profile"},
      {hugeServices, "invalid_profile"},
      {R"({"kind":"other.profile"})", "not_a_brackenwatch_profile"},
      {R"({"kind":"Brackenwatch.Profile"})", "not_a_brackenwatch_profile"},
      {R"({"kind":"brackenwatch.profile "})", "not_a_brackenwatch_profile"},
      {R"({})", nullptr},
      {R"({"kind":""})", nullptr},
      {R"({"kind":"brackenwatch.profile","schemaVersion":99})", nullptr},
      {R"({"schemaVersion":-3,"unknown":{"a":[1,2]},"health":null})", nullptr},
      {"  {\"kind\":\"brackenwatch.profile\"}\n{garbage", nullptr},  // only the first value counts
      {R"({"health":{"watchedServices":[{"name":"s"}],"healthPollSeconds":60}})", nullptr},
  };
  // Each case checks one body: accepted ones must decode, refused ones must carry the listed word.
  for (const auto& c : cases) {
    auto read = ReadProfileBody(c.body);
    if (c.word == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.body;
    } else {
      // ASSERT rather than EXPECT, so error() is only reached when the result really holds an
      // error. substr keeps messages for the huge bodies short.
      ASSERT_FALSE(read.has_value()) << c.body.substr(0, 80);
      EXPECT_EQ(ErrorWord(read.error()), c.word) << c.body.substr(0, 80);
    }
  }
}

// The limit is checked on watchedTasks, while the refusals used watchedServices and
// securityServices. The size check confirms no entry was dropped.
TEST(ProfileBody, ListsUpToTheLimitAreAccepted) {
  std::string body = R"({"health":{"watchedTasks":[)";
  for (std::size_t i = 0; i < kMaxProfileListEntries; ++i) {
    body += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
  }
  body += "]}}";
  auto read = ReadProfileBody(body);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Health.WatchedTasks.size(), kMaxProfileListEntries);
}

// Only the exact word maps to "replace"; empty text, case variants and trailing spaces all fall
// back to "merge". applyProfile differs: there, any word other than "merge" replaces.
TEST(ProfileBody, ImportModeIsReplaceOnlyForTheExactWord) {
  EXPECT_EQ(ImportMode("replace"), "replace");
  for (const char* query : {"", "merge", "REPLACE", "Replace", "replace ", "other"}) {
    EXPECT_EQ(ImportMode(query), "merge") << query;
  }
}

// ---- Export ------------------------------------------------------------------

TEST(ProfileExport, WithoutMonitoringGivesEmptyHealthAndSensors) {
  // A record without a monitoring section exports empty health and sensors. Collection takes the
  // record's mode and interval plus the default retention of 14. The token is not exported.
  Record record = Defaults();
  record.Mode = "background";
  record.IntervalSeconds = 30;
  record.Token = "secret";
  EXPECT_EQ(json::compact(EncodeProfile(ExportProfile(record))),
            R"({"schemaVersion":1,"kind":"brackenwatch.profile","health":{},"sensors":{},)"
            R"("collection":{"mode":"background","intervalSeconds":30,"retentionDays":14}})");
}

// The export copies both lists and the switches, but poll stays 0 here because the section never
// set it. Collection again comes from the record.
TEST(ProfileExport, CopiesTheMonitoringSettingsAndNothingElse) {
  Monitoring m;
  m.Enabled = true;
  m.HeartbeatSeconds = 60;
  m.WatchedServices = {{"Spooler", "high", "default"}};
  m.WatchedTasks = {{"Backup", "", 30, ""}};
  m.HealthWatchDisabled = true;
  m.SensorsDisabled = true;
  m.SecurityServices = {"WinDefend"};
  Record record = withMonitoring(m);
  record.Subscriber = enrolled();
  Profile p = ExportProfile(record);
  // The fourth and fifth health fields are HealthWatchDisabled (true here) and
  // HealthNotifyDisabled (false).
  EXPECT_EQ(p.Health, (ProfileHealth{m.WatchedServices, m.WatchedTasks, 0, true, false}));
  EXPECT_EQ(p.Sensors, (ProfileSensors{true, {"WinDefend"}}));
  EXPECT_EQ(p.Collection, (ProfileCollect{"on-demand", 60, 14}));
  const std::string text = json::compact(EncodeProfile(p));
  // find is case-sensitive, so "enabled" does not match inside the exported "…Disabled" keys. Any
  // hit means a record-only setting leaked into the profile.
  for (const char* absent : {"enabled", "heartbeat", "subscriber", "token", "port", "allowedOrigins", "fleet"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

// ---- Apply -------------------------------------------------------------------

TEST(ProfileApply, WatchListRules) {
  // Merge rules traced for the first case: WinDefend and wuauserv are new and are appended in
  // incoming order, while Spooler matches index 0 and is replaced whole. A match replaces every
  // field, even with empty ones. Names compare with case; empty incoming names are skipped. With
  // duplicate names in the list, only the last is updated. A name repeated in the incoming list is
  // appended once and then overwritten by its later copy. Replace copies the list as is, empty
  // names included.
  const std::vector<WatchSvc> current = {{"Spooler", "high", ""}, {"W32Time", "warning", "default"}};
  const struct {
    const char* name;
    std::vector<WatchSvc> current;
    const char* mode;
    std::vector<WatchSvc> incoming;
    std::vector<WatchSvc> want;
  } cases[] = {
      {"merge replaces in place and appends in order", current, "merge",
       {{"WinDefend", "high", "default"}, {"wuauserv", "warning", "default"}, {"Spooler", "low", "silent"}},
       {{"Spooler", "low", "silent"},
        {"W32Time", "warning", "default"},
        {"WinDefend", "high", "default"},
        {"wuauserv", "warning", "default"}}},
      {"merge takes empty fields of the incoming entry", current, "merge", {{"W32Time", "", ""}},
       {{"Spooler", "high", ""}, {"W32Time", "", ""}}},
      {"merge skips empty names", current, "merge", {{"", "high", ""}, {"New", "", ""}},
       {{"Spooler", "high", ""}, {"W32Time", "warning", "default"}, {"New", "", ""}}},
      {"merge compares names with case", current, "merge", {{"spooler", "low", ""}},
       {{"Spooler", "high", ""}, {"W32Time", "warning", "default"}, {"spooler", "low", ""}}},
      {"merge updates the last of duplicate names", {{"A", "low", ""}, {"A", "high", ""}}, "merge",
       {{"A", "warning", ""}}, {{"A", "low", ""}, {"A", "warning", ""}}},
      {"merge of a repeated incoming name keeps one entry", {}, "merge", {{"A", "low", ""}, {"A", "high", ""}},
       {{"A", "high", ""}}},
      {"merge of nothing keeps the list", current, "merge", {}, current},
      {"replace takes the list as it is", current, "replace", {{"", "high", ""}, {"B", "", ""}},
       {{"", "high", ""}, {"B", "", ""}}},
      {"replace with nothing empties", current, "replace", {}, {}},
      {"any other mode word replaces", current, "MERGE", {{"B", "", ""}}, {{"B", "", ""}}},
  };
  // Each case starts from a fresh record holding only the current list, and applies in memory
  // without any file.
  for (const auto& c : cases) {
    Monitoring m;
    m.WatchedServices = c.current;
    Record record = withMonitoring(m);
    Profile p;
    p.Health.WatchedServices = c.incoming;
    applyProfile(record, c.mode, p);
    EXPECT_EQ(record.Monitoring->WatchedServices, c.want) << c.name;
  }
}

// The merge drops the empty-named task, replaces Backup with its all-empty copy, maxRunAgeMinutes
// 0 included, and appends Report.
TEST(ProfileApply, TaskListsFollowTheSameRules) {
  Monitoring m;
  m.WatchedTasks = {{"Backup", "high", 60, "default"}, {"Defrag", "low", 0, ""}};
  Record merged = withMonitoring(m);
  Profile p;
  p.Health.WatchedTasks = {{"Backup", "", 0, ""}, {"", "high", 5, ""}, {"Report", "warning", 1440, ""}};
  applyProfile(merged, "merge", p);
  EXPECT_EQ(merged.Monitoring->WatchedTasks,
            (std::vector<WatchTask>{{"Backup", "", 0, ""}, {"Defrag", "low", 0, ""}, {"Report", "warning", 1440, ""}}));

  Record replaced = withMonitoring(m);
  applyProfile(replaced, "replace", p);
  EXPECT_EQ(replaced.Monitoring->WatchedTasks, p.Health.WatchedTasks);

  // Replace works list by list. A profile that brings services but no tasks empties the task list.
  Record emptied = withMonitoring(m);
  applyProfile(emptied, "replace", profileFromJSON(R"({"health":{"watchedServices":[{"name":"S"}]}})"));
  EXPECT_TRUE(emptied.Monitoring->WatchedTasks.empty());
}

// In both modes, booleans and the security list are copied from the profile, so "{}" switches
// everything back on and clears the list. Poll, interval, retention and mode are only taken when
// positive or non-empty, so zero, negative and "" keep the old values. The mode word is copied
// without checking.
TEST(ProfileApply, SwitchesAndCollection) {
  Monitoring m;
  m.Enabled = true;
  m.HeartbeatSeconds = 120;
  m.SensorsDisabled = true;
  m.HealthWatchDisabled = true;
  m.HealthNotifyDisabled = true;
  m.SecurityServices = {"WinDefend"};
  m.HealthPollSeconds = 45;

  const struct {
    const char* name;
    const char* profile;
    Monitoring want;
    const char* mode;
    std::int64_t interval;
    std::int64_t retention;
  } cases[] = {
      {"a silent profile switches everything on", "{}",
       switches(false, {}, false, 45, false), "on-demand", 60, 14},
      {"values are taken from the profile",
       R"({"health":{"healthPollSeconds":90,"healthWatchDisabled":true,"healthNotifyDisabled":true},)"
       R"("sensors":{"sensorsDisabled":true,"securityServices":["A","B"]},)"
       R"("collection":{"mode":"background","intervalSeconds":30,"retentionDays":3}})",
       switches(true, {"A", "B"}, true, 90, true),
       "background", 30, 3},
      {"zero and negative numbers are not applied",
       R"({"health":{"healthPollSeconds":-5},"collection":{"mode":"","intervalSeconds":0,"retentionDays":-1}})",
       switches(false, {}, false, 45, false), "on-demand", 60, 14},
      {"the mode word is not validated", R"({"collection":{"mode":"turbo"}})",
       switches(false, {}, false, 45, false), "turbo", 60, 14},
  };
  for (const auto& c : cases) {
    // Merge and replace must give the same switches and collection. SCOPED_TRACE names the case
    // and mode on any failure.
    for (const char* applyMode : {"merge", "replace"}) {
      Record record = withMonitoring(m);
      applyProfile(record, applyMode, profileFromJSON(c.profile));
      const Monitoring& got = *record.Monitoring;
      SCOPED_TRACE(std::string(c.name) + " / " + applyMode);
      EXPECT_EQ(got.Enabled, c.want.Enabled);
      EXPECT_EQ(got.HeartbeatSeconds, c.want.HeartbeatSeconds);
      EXPECT_EQ(got.SensorsDisabled, c.want.SensorsDisabled);
      EXPECT_EQ(got.SecurityServices, c.want.SecurityServices);
      EXPECT_EQ(got.HealthWatchDisabled, c.want.HealthWatchDisabled);
      EXPECT_EQ(got.HealthNotifyDisabled, c.want.HealthNotifyDisabled);
      EXPECT_EQ(got.HealthPollSeconds, c.want.HealthPollSeconds);
      EXPECT_EQ(record.Mode, c.mode);
      EXPECT_EQ(record.IntervalSeconds, c.interval);
      EXPECT_EQ(record.RetentionDays, c.retention);
    }
  }
}

// Applying creates the section when the record has none. Enabled stays false, and since every
// value is default, the encoded section is "{}".
TEST(ProfileApply, CreatesAnEmptyMonitoringSection) {
  Record record = Defaults();
  applyProfile(record, "merge", Profile{});
  ASSERT_TRUE(record.Monitoring.has_value());
  EXPECT_FALSE(record.Monitoring->Enabled);
  EXPECT_EQ(json::compact(Encode(record)["monitoring"]), "{}");
}

// ApplyProfile saves as well as applies: the reloaded file matches the in-memory record. The token
// and enrollment survive, and the server preset's four services and 60-second poll land in the
// empty section.
TEST(ProfileApply, SavesUnderTheLockAndLeavesOtherSectionsAlone) {
  TempDir dir;
  Record start = Defaults();
  start.Token = "t0k";
  start.Subscriber = enrolled();
  Config config(start, dir / "config.json");
  ASSERT_TRUE(ApplyProfile(config, "merge", *Preset("server")).has_value());

  const Record onDisk = Load(dir / "config.json");
  EXPECT_EQ(Encode(onDisk), Encode(*config.view()));
  EXPECT_EQ(onDisk.Token, "t0k");
  EXPECT_TRUE(IsEnrolled(onDisk));
  ASSERT_TRUE(onDisk.Monitoring.has_value());
  EXPECT_EQ(onDisk.Monitoring->WatchedServices.size(), 4u);
  EXPECT_EQ(onDisk.Monitoring->HealthPollSeconds, 60);
}

// A profile, a preset or the fleet's health list grants nothing: the
// platform switch is neither set, cleared nor exported by them.
TEST(ProfileApply, NeverTouchesThePlatformSwitch) {
  // The loop runs with the platform flags cleared and then set. After a replace, a preset merge
  // and a health-list write, both the live view and the reloaded file must still hold the starting
  // flags. The exported text must not name them.
  for (const bool on : {false, true}) {
    TempDir dir;
    Record start = Defaults();
    if (on) {
      start.Platform = Platform{.NativeResponse = true, .NativeObservation = true};
    }
    Config config(start, dir / "config.json");
    ASSERT_TRUE(ApplyProfile(config, "replace", Profile{}).has_value());
    ASSERT_TRUE(ApplyProfile(config, "merge", *Preset("server")).has_value());
    ASSERT_TRUE(SetHealthWatch(config, {}, {}, 30).has_value());
    EXPECT_EQ(NativeResponse(*config.view()), on);
    EXPECT_EQ(NativeResponse(Load(dir / "config.json")), on);
    EXPECT_EQ(NativeObservation(*config.view()), on);
    EXPECT_EQ(NativeObservation(Load(dir / "config.json")), on);
    const std::string exported = json::file(EncodeProfile(ExportProfile(*config.view())));
    EXPECT_EQ(exported.find("platform"), std::string::npos) << exported;
    EXPECT_EQ(exported.find("nativeResponse"), std::string::npos) << exported;
    EXPECT_EQ(exported.find("nativeObservation"), std::string::npos) << exported;
  }
}

TEST(ProfileApply, AFailedSaveIsReturnedAndTheChangeStays) {
  TempDir dir;
  // A regular file where the config folder should be makes the save fail.
  testing::writeText(dir / "blocked", "a file where the folder should be");
  Config config(Defaults(), dir / "blocked" / "config.json");
  // The returned error reports the failed save, but the in-memory record keeps the preset's three
  // services. The blocking file is left unchanged.
  auto applied = ApplyProfile(config, "merge", *Preset("solo-prosumer"));
  EXPECT_FALSE(applied.has_value());
  ASSERT_TRUE(config.view()->Monitoring.has_value());
  EXPECT_EQ(config.view()->Monitoring->WatchedServices.size(), 3u);
  EXPECT_EQ(testing::readText(dir / "blocked"), "a file where the folder should be");
}

// SetHealthWatch replaces both lists wholesale, so an empty task list empties it. The poll period
// changes only for a positive value. Other monitoring fields are untouched, and the result is
// saved.
TEST(ProfileApply, SetHealthWatchReplacesListsAndKeepsThePeriodForZero) {
  TempDir dir;
  Monitoring m;
  m.Enabled = true;
  m.WatchedServices = {{"Old", "", ""}};
  m.WatchedTasks = {{"OldTask", "", 0, ""}};
  m.HealthPollSeconds = 45;
  m.SensorsDisabled = true;
  Config config(withMonitoring(m), dir / "config.json");

  ASSERT_TRUE(SetHealthWatch(config, {{"New", "high", ""}}, {}, 0).has_value());
  auto got = config.view()->Monitoring;
  EXPECT_EQ(got->WatchedServices, (std::vector<WatchSvc>{{"New", "high", ""}}));
  EXPECT_TRUE(got->WatchedTasks.empty());
  EXPECT_EQ(got->HealthPollSeconds, 45);
  EXPECT_TRUE(got->SensorsDisabled);
  EXPECT_TRUE(got->Enabled);

  ASSERT_TRUE(SetHealthWatch(config, {}, {{"T", "", 10, ""}}, 120).has_value());
  EXPECT_EQ(config.view()->Monitoring->HealthPollSeconds, 120);
  EXPECT_EQ(Encode(Load(dir / "config.json")), Encode(*config.view()));

  Config fresh(Defaults(), dir / "fresh.json");
  // -1 is treated like 0: the period is kept, here at the fresh section's 0. The section is
  // created with Enabled false.
  ASSERT_TRUE(SetHealthWatch(fresh, {{"S", "", ""}}, {}, -1).has_value());
  ASSERT_TRUE(fresh.view()->Monitoring.has_value());
  EXPECT_FALSE(fresh.view()->Monitoring->Enabled);
  EXPECT_EQ(fresh.view()->Monitoring->HealthPollSeconds, 0);
}

// ---- Presets -------------------------------------------------------------------

TEST(Presets, CatalogueIsSortedAndEncoded) {
  const auto presets = Presets();
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].Name, "clinic-workstation");
  EXPECT_EQ(presets[1].Name, "server");
  EXPECT_EQ(presets[2].Name, "solo-prosumer");
  EXPECT_EQ(presets[2].Label, "Solo / prosumer");
  EXPECT_EQ(json::api(EncodePresets()),
            "{\"presets\":["
            "{\"name\":\"clinic-workstation\",\"label\":\"Clinic workstation\",\"description\":\"Print spooler, "
            "Windows Update and time sync \u2014 what a front-desk / exam-room PC needs.\"},"
            "{\"name\":\"server\",\"label\":\"Server\",\"description\":\"File sharing, time sync, Windows Update "
            "and a database service \u2014 for an always-on server.\"},"
            "{\"name\":\"solo-prosumer\",\"label\":\"Solo / prosumer\",\"description\":\"Windows Defender, "
            "Windows Update and the print spooler \u2014 sensible defaults for a personal machine.\"}]}\n");
}

// Each preset has schema 1 and the profile kind, no tasks and both health switches off. Its
// sensors and collection stay default because the carried file has neither section. That is why
// merging a preset switches sensors back on but leaves the collection settings alone.
TEST(Presets, CarriedDocuments) {
  const struct {
    const char* name;
    std::vector<WatchSvc> services;
    std::int64_t poll;
  } cases[] = {
      {"clinic-workstation",
       {{"Spooler", "high", "default"}, {"wuauserv", "warning", "default"}, {"W32Time", "warning", "default"}},
       60},
      {"server",
       {{"LanmanServer", "high", "default"},
        {"W32Time", "high", "default"},
        {"wuauserv", "warning", "default"},
        {"MSSQLSERVER", "high", "default"}},
       60},
      {"solo-prosumer",
       {{"WinDefend", "high", "default"}, {"wuauserv", "warning", "default"}, {"Spooler", "low", "silent"}},
       90},
  };
  for (const auto& c : cases) {
    auto preset = Preset(c.name);
    ASSERT_TRUE(preset.has_value()) << c.name;
    EXPECT_EQ(preset->SchemaVersion, 1);
    EXPECT_EQ(preset->Kind, "brackenwatch.profile");
    EXPECT_EQ(preset->Health, (ProfileHealth{c.services, {}, c.poll, false, false})) << c.name;
    EXPECT_EQ(preset->Sensors, ProfileSensors{});
    EXPECT_EQ(preset->Collection, ProfileCollect{});
    // The carried file has no sensors or collection section.
    auto file = json::parse(*presetFile(c.name));
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->contains("sensors"));
    EXPECT_FALSE(file->contains("collection"));
  }
}

TEST(Presets, UnknownNamesAreNotFound) {
  // Lookup is by exact name only: case, spaces, an extension or path pieces all fail.
  for (const char* name : {"", "Server", "server ", "server.json", "../server", "presets/server", "desktop"}) {
    EXPECT_FALSE(Preset(name).has_value()) << name;
  }
}

// Spooler matches index 0, so it takes the preset's values in place. A second merge finds every
// name present and changes nothing. The preset's empty sensors section turns the switches off and
// clears "X". Its zero collection values keep background, 30 and 7.
TEST(Presets, MergingSoloProsumerKeepsSpoolerInPlaceAndIsIdempotent) {
  Monitoring m;
  m.WatchedServices = {{"Spooler", "high", ""}};
  m.SensorsDisabled = true;
  m.HealthWatchDisabled = true;
  m.HealthNotifyDisabled = true;
  m.SecurityServices = {"X"};
  Record record = withMonitoring(m);
  record.Mode = "background";
  record.IntervalSeconds = 30;
  record.RetentionDays = 7;
  const Profile preset = *Preset("solo-prosumer");
  applyProfile(record, "merge", preset);
  const std::vector<WatchSvc> want = {
      {"Spooler", "low", "silent"}, {"WinDefend", "high", "default"}, {"wuauserv", "warning", "default"}};
  EXPECT_EQ(record.Monitoring->WatchedServices, want);
  applyProfile(record, "merge", preset);
  EXPECT_EQ(record.Monitoring->WatchedServices, want);

  const Monitoring& got = *record.Monitoring;
  EXPECT_EQ(got.HealthPollSeconds, 90);
  EXPECT_FALSE(got.SensorsDisabled);
  EXPECT_FALSE(got.HealthWatchDisabled);
  EXPECT_FALSE(got.HealthNotifyDisabled);
  EXPECT_TRUE(got.SecurityServices.empty());
  EXPECT_EQ(record.Mode, "background");
  EXPECT_EQ(record.IntervalSeconds, 30);
  EXPECT_EQ(record.RetentionDays, 7);
}

// Starting from Defaults(), both modes create the section. Merge skips the empty name, while
// replace keeps it as an all-empty entry.
TEST(Presets, EmptyNameEntryIsIgnoredByMergeAndKeptByReplace) {
  const Profile p = profileFromJSON(R"({"health":{"watchedServices":[{"name":""},{"name":"A"}]}})");
  Record merged = Defaults();
  applyProfile(merged, "merge", p);
  EXPECT_EQ(merged.Monitoring->WatchedServices, (std::vector<WatchSvc>{{"A", "", ""}}));
  Record replaced = Defaults();
  applyProfile(replaced, "replace", p);
  EXPECT_EQ(replaced.Monitoring->WatchedServices, (std::vector<WatchSvc>{{"", "", ""}, {"A", "", ""}}));
}

}  // namespace
}  // namespace bw::config
