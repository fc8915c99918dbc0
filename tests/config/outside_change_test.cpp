// A running agent's saves keep what another process (enroll, unenroll, a hand
// edit) wrote to the file meanwhile.

#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "config/config.h"
#include "config/profile.h"
#include "support/temp_dir.h"

namespace bw::config {
namespace {

using testing::TempDir;

Subscriber enrolled(const std::string& agent) {
  Subscriber s;
  s.Enrolled = true;
  s.ApiBaseURL = "https://fleet.example";
  s.AgentGUID = agent;
  s.HeartbeatSeconds = 300;
  return s;
}

// The running agent's configuration: enrolled as "old", loaded from disk.
struct Running {
  TempDir dir;
  std::filesystem::path path = dir / "config.json";
  std::unique_ptr<Config> agent;

  Running() {
    Record record = Defaults();
    record.Subscriber = enrolled("old");
    record.Monitoring = Monitoring{.Enabled = true, .HeartbeatSeconds = 60};
    EXPECT_TRUE(saveLocked(record, path));
    agent = std::make_unique<Config>(Load(path), path);
  }

  // What another process does: load, change, save.
  void outside(const std::function<void(Record&)>& change) const {
    Config other(Load(path), path);
    ASSERT_TRUE(other.Update(change));
  }
};

TEST(ConfigOutsideChange, UnenrollIsNotUndoneByTheRunningAgent) {
  Running run;
  run.outside([](Record& r) { r.Subscriber.reset(); });

  // The running agent stores a secret for its enrollment, then records a
  // fleet health list.
  const std::string old = run.agent->view()->Subscriber->AgentGUID;
  ASSERT_TRUE(run.agent->Update([&](Record& r) {
    if (r.Subscriber && r.Subscriber->AgentGUID == old) {
      r.Subscriber->AgentSecretEnc = "c2VjcmV0";
    }
  }));
  ASSERT_TRUE(SetHealthWatch(*run.agent, {WatchSvc{.Name = "svc"}}, {}, 0));
  ASSERT_TRUE(run.agent->Save());

  const Record file = Load(run.path);
  EXPECT_FALSE(file.Subscriber) << "unenroll was undone";
  ASSERT_TRUE(file.Monitoring);
  ASSERT_EQ(file.Monitoring->WatchedServices.size(), 1u);
  EXPECT_EQ(file.Monitoring->WatchedServices[0].Name, "svc");
  // The change takes effect at the next start: this run still has its own.
  EXPECT_TRUE(run.agent->IsEnrolled());
  EXPECT_EQ(run.agent->view()->Subscriber->AgentSecretEnc, "c2VjcmV0");
}

TEST(ConfigOutsideChange, ANewEnrollmentKeepsItsSectionsAndGetsTheRunningAgentsChanges) {
  Running run;
  run.outside([](Record& r) {
    r.Subscriber = enrolled("new");
    r.Agent = AgentSettings{.Role = "defensive", .ResponsePosture = "observe", .Simulate = true,
                            .DeviceClass = "server"};
    r.Monitoring = Monitoring{.Enabled = true, .HeartbeatSeconds = 60};
  });

  // A secret issued to the old enrollment does not land in the new one; a
  // profile import applies on top of the new monitoring section.
  const std::string old = "old";
  ASSERT_TRUE(run.agent->Update([&](Record& r) {
    if (r.Subscriber && r.Subscriber->AgentGUID == old) {
      r.Subscriber->AgentSecretEnc = "b2xk";
    }
  }));
  Profile profile;
  profile.Collection.Mode = "background";
  profile.Sensors.SensorsDisabled = true;
  ASSERT_TRUE(ApplyProfile(*run.agent, "replace", profile));

  const Record file = Load(run.path);
  ASSERT_TRUE(file.Subscriber);
  EXPECT_EQ(file.Subscriber->AgentGUID, "new");
  EXPECT_EQ(file.Subscriber->AgentSecretEnc, "");
  ASSERT_TRUE(file.Agent);
  EXPECT_EQ(file.Agent->DeviceClass, "server");
  ASSERT_TRUE(file.Monitoring);
  EXPECT_TRUE(file.Monitoring->Enabled);
  EXPECT_TRUE(file.Monitoring->SensorsDisabled);
  EXPECT_EQ(file.Mode, "background");
}

TEST(ConfigOutsideChange, KeysNobodyElseTouchedAreWrittenFromTheRecord) {
  Running run;
  run.outside([](Record& r) { r.Port = 47999; });
  ASSERT_TRUE(run.agent->Update([](Record& r) { r.Token = "t"; }));
  // A second save sees its own last write as the file's state.
  ASSERT_TRUE(run.agent->Update([](Record& r) { r.RetentionDays = 30; }));
  const Record file = Load(run.path);
  EXPECT_EQ(file.Port, 47999);
  EXPECT_EQ(file.Token, "t");
  EXPECT_EQ(file.RetentionDays, 30);
  EXPECT_EQ(run.agent->view()->Port, kDefaultPort);
}

TEST(ConfigOutsideChange, AFileThatVanishedOrBrokeIsRewrittenFromTheRecord) {
  for (const bool remove : {true, false}) {
    Running run;
    if (remove) {
      std::filesystem::remove(run.path);
    } else {
      testing::writeText(run.path, "{not json");
    }
    ASSERT_TRUE(run.agent->Save());
    const Record file = Load(run.path);
    EXPECT_TRUE(IsEnrolled(file)) << (remove ? "removed" : "broken");
  }
}

}  // namespace
}  // namespace bw::config
