/*
 * Checks that BuildView turns an optional config record and stored health snapshots into the JSON
 * status document, and that the task-name and severity normalisers feed it. Watches come from the
 * record's service and task lists. Snapshots are matched to those watches by name, and the summary
 * counts how many watches have each status.
 */
#include "healthwatch/view.h"

#include <gtest/gtest.h>

namespace bw::healthwatch {
namespace {

// The +02:00 offset and the fractional second are why generatedAt in the expected output reads two
// hours earlier and in whole seconds.
const SysTime kNow = parseRFC3339("2026-05-04T10:20:30.75+02:00").value();

TEST(HealthWatchView, NothingConfigured) {
  // Without a record pollSeconds is 0; with the defaults it becomes 60 while the view stays
  // disabled.
  EXPECT_EQ(json::api(BuildView(nullptr, {}, kNow)),
            "{\"enabled\":false,\"pollSeconds\":0,\"summary\":{},\"watches\":[],"
            "\"generatedAt\":\"2026-05-04T08:20:30Z\"}\n");
  const config::Record record = config::Defaults();
  EXPECT_EQ(json::api(BuildView(&record, {}, kNow)),
            "{\"enabled\":false,\"pollSeconds\":60,\"summary\":{},\"watches\":[],"
            "\"generatedAt\":\"2026-05-04T08:20:30Z\"}\n");
}

TEST(HealthWatchView, ListsWatchesWithStoredStateEvenWhenDisabled) {
  config::Record record = config::Defaults();
  config::Monitoring monitoring;
  monitoring.HealthWatchDisabled = true;
  monitoring.HealthPollSeconds = 0;
  // Trace: "critical" and the empty severity both become "high", the unnamed entry is dropped, and
  // the second sshd stays a watch of its own that shares the sshd snapshot.
  monitoring.WatchedServices = {{"sshd", "warning", ""}, {"cron", "critical", ""}, {"", "high", ""}, {"sshd", "", ""}};
  // The blank task is dropped, and "Nightly" gains a leading backslash so that it matches the
  // "\\Nightly" snapshot.
  monitoring.WatchedTasks = {{"Nightly", "low", 0, ""}, {"  ", "", 0, ""}, {"\\Backup", "", 5, ""}};
  record.Monitoring = monitoring;
  // The "ignored" snapshot matches no watch, so it appears neither in the watches nor in the
  // summary.
  const std::vector<store::HealthSnapshot> snapshots{
      {"sshd", "WINDOWS_SERVICE_OFFLINE", "offline", "stopped", "", 1700000000, 1700000100},
      {"\\Nightly", "SCHEDULED_TASK_FAILED", "unknown", "unknown", "", 1700000200, 0},
      {"ignored", "WINDOWS_SERVICE_OFFLINE", "ok", "running", "", 1, 0},
  };
  const std::string doc = json::api(BuildView(&record, snapshots, kNow));
  // Summary trace: offline 2 from both sshd watches, pending 2 from cron and Backup, which have no
  // snapshot, and unknown 1 from Nightly. HealthPollSeconds 0 still shows as 60.
  EXPECT_EQ(doc,
            "{\"enabled\":false,\"pollSeconds\":60,\"summary\":{\"offline\":2,\"pending\":2,\"unknown\":1},"
            "\"watches\":["
            "{\"name\":\"sshd\",\"kind\":\"service\",\"status\":\"offline\",\"detail\":\"stopped\","
            "\"severity\":\"warning\",\"lastChecked\":1700000000,\"alertedAt\":1700000100},"
            "{\"name\":\"cron\",\"kind\":\"service\",\"status\":\"pending\",\"detail\":\"not yet checked\","
            "\"severity\":\"high\",\"lastChecked\":0,\"alertedAt\":0},"
            "{\"name\":\"sshd\",\"kind\":\"service\",\"status\":\"offline\",\"detail\":\"stopped\","
            "\"severity\":\"high\",\"lastChecked\":1700000000,\"alertedAt\":1700000100},"
            "{\"name\":\"\\\\Nightly\",\"kind\":\"task\",\"status\":\"unknown\",\"detail\":\"unknown\","
            "\"severity\":\"low\",\"lastChecked\":1700000200,\"alertedAt\":0},"
            "{\"name\":\"\\\\Backup\",\"kind\":\"task\",\"status\":\"pending\",\"detail\":\"not yet checked\","
            "\"severity\":\"high\",\"lastChecked\":0,\"alertedAt\":0}],"
            "\"generatedAt\":\"2026-05-04T08:20:30Z\"}\n");

  record.Monitoring->HealthWatchDisabled = false;
  record.Monitoring->HealthPollSeconds = 45;
  const auto enabled = BuildView(&record, {}, kNow);
  EXPECT_TRUE(enabled["enabled"].get<bool>());
  EXPECT_EQ(enabled["pollSeconds"], 45);
}

TEST(HealthWatchView, Normalisation) {
  // Names are trimmed and given a leading backslash, one already rooted is kept, and a blank name
  // becomes empty.
  EXPECT_EQ(normalizeTaskName(" Nightly "), "\\Nightly");
  EXPECT_EQ(normalizeTaskName("\\Microsoft\\Backup"), "\\Microsoft\\Backup");
  EXPECT_EQ(normalizeTaskName(" \t"), "");
  // Only the exact lower-case "low", "warning" and "high" survive. Any other severity, including a
  // case variant or the empty string, becomes "high".
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"low", "low"}, {"warning", "warning"}, {"high", "high"}, {"", "high"}, {"Low", "high"}, {"info", "high"}}) {
    EXPECT_EQ(normalizeSeverity(in), out);
  }
}

}  // namespace
}  // namespace bw::healthwatch
