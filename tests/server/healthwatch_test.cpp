// The server's health-watch wiring in process: the fleet's health
// configuration reaches the running engine and the file, or nothing when
// the engine does not run.

#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

using config::WatchSvc;
using config::WatchTask;
using testing::TempDir;

// A server running on a free loopback port with its own data folder.
class RunningServer {
 public:
  // Members are constructed in declaration order, so dir_ already exists when config_ is built
  // from the record with its file inside that folder. Port 0 lets the system pick a free port, and
  // the loop waits up to about 10 s (10000 × 1 ms) for boundPort to turn non-zero. It does not
  // fail the test if the port never appears.
  explicit RunningServer(const config::Record& record) : config_(record, dir_ / "config.json") {
    ServerOptions options;
    options.dataDir = dir_.path();
    options.port = 0;
    server_ = Server::New(config_, options).value();
    // The result of Run is discarded; the thread ends only when Run returns.
    thread_ = std::thread([this] { (void)server_->Run(ctx_); });
    for (int i = 0; i < 10000 && server_->boundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Cancelling comes first so that Run can return and the join can finish. The server is closed
  // only after its thread is gone.
  ~RunningServer() {
    ctx_.cancel();
    thread_.join();
    server_->Close();
  }

  Server& server() { return *server_; }
  config::Config& config() { return config_; }
  // Reads the file back from disk on each call, so it shows what was persisted, not the in-memory
  // configuration.
  [[nodiscard]] config::Record saved() const { return config::Load(config_.path()); }

 private:
  TempDir dir_;
  config::Config config_;
  std::shared_ptr<Server> server_;
  Context ctx_;
  std::thread thread_;
};

// Starts from the defaults and replaces the whole Monitoring block. disabled is false unless
// given.
config::Record watching(std::vector<WatchSvc> services, std::int64_t poll, bool disabled = false) {
  config::Record record = config::Defaults();
  config::Monitoring monitoring;
  monitoring.WatchedServices = std::move(services);
  monitoring.HealthPollSeconds = poll;
  monitoring.HealthWatchDisabled = disabled;
  record.Monitoring = monitoring;
  return record;
}

// Flattens each watch of the view into "kind:name", so a service watch named a becomes
// "service:a".
std::vector<std::string> listed(const json::Record& view) {
  std::vector<std::string> names;
  for (const auto& watch : view["watches"]) {
    names.push_back(watch["kind"].get<std::string>() + ":" + watch["name"].get<std::string>());
  }
  return names;
}

TEST(ServerHealthWatch, FleetConfigurationReachesTheEngineAndTheFile) {
  RunningServer running(watching({{"sshd", "high", ""}}, 45));
  // The fleet sends one service, one task with a value of 5, and a period of 0.
  running.server().applyHealthConfig({{"a", "high", ""}}, {{"T", "low", 5, ""}}, 0);
  const config::Record saved = running.saved();
  ASSERT_TRUE(saved.Monitoring.has_value());
  EXPECT_EQ(saved.Monitoring->WatchedServices, (std::vector<WatchSvc>{{"a", "high", ""}}));
  EXPECT_EQ(saved.Monitoring->WatchedTasks, (std::vector<WatchTask>{{"T", "low", 5, ""}}));
  EXPECT_EQ(saved.Monitoring->HealthPollSeconds, 45) << "a period of 0 keeps the saved one";
  json::Record view = running.server().healthView();
  // The task's name comes back in the view with a backslash before it, so the task T is listed as
  // "task:\T".
  EXPECT_EQ(listed(view), (std::vector<std::string>{"service:a", "task:\\T"}));
  EXPECT_EQ(view["pollSeconds"], 45);

  // A new period is saved; the running engine keeps its own until restart.
  running.server().applyHealthConfig({}, {}, 120);
  // Each saved() call reloads the file, so this sees the 120 written by the call just above.
  EXPECT_EQ(running.saved().Monitoring->HealthPollSeconds, 120);
  EXPECT_TRUE(running.saved().Monitoring->WatchedServices.empty());
  view = running.server().healthView();
  // The engine was built with 45 and keeps it; only the file took 120.
  EXPECT_EQ(view["pollSeconds"], 45);
  EXPECT_EQ(view["enabled"], false) << "no watches left";
  EXPECT_EQ(view["watches"], json::Record::array());
}

TEST(ServerHealthWatch, WithoutAnEngineTheFleetConfigurationIsDropped) {
  // The health watch is switched off and the record's period is 0.
  RunningServer running(watching({{"sshd", "high", ""}, {"cron", "low", ""}}, 0, /*disabled=*/true));
  running.server().applyHealthConfig({{"a", "high", ""}}, {}, 30);
  // With no engine running, applyHealthConfig writes no configuration file at all.
  EXPECT_FALSE(std::filesystem::exists(running.config().path())) << "nothing saved";
  // The in-memory configuration still holds the two services it started with, not the one that was
  // sent.
  EXPECT_EQ(running.config().view()->Monitoring->WatchedServices.size(), 2u);
  const json::Record view = running.server().healthView();
  EXPECT_EQ(view["enabled"], false);
  // The view reports 60 even though the record's period is 0.
  EXPECT_EQ(view["pollSeconds"], 60);
  EXPECT_EQ(listed(view), (std::vector<std::string>{"service:sshd", "service:cron"}));
  // A watch that has never been run reads as pending, with this detail text.
  EXPECT_EQ(view["watches"][0]["status"], "pending");
  EXPECT_EQ(view["watches"][0]["detail"], "not yet checked");
}

}  // namespace
}  // namespace bw::server
