// Runs the real agent binary and checks what a user sees: console texts,
// exit statuses, the log and the configuration file.

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "cli.h"
#include "support/agent.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::testing {
namespace {

constexpr const char* kStampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

class AgentCli : public ::testing::Test {
 protected:
  ProcessOptions options() const {
    ProcessOptions o;
    o.env["BW_DATA_DIR"] = dir_.path().string();
    return o;
  }
  Finished agent(const std::vector<std::string>& args) const { return runAgent(args, options()); }
  std::string startLine(const std::string& word) const {
    return std::string(kStampPattern) + " INFO  brackenwatch-agent 0\\.6\\.0 cmd=" + word + " dir=" + dir_.path().string() +
           "\n";
  }

  TempDir dir_;
};

TEST_F(AgentCli, VersionPrintsStartLineThenVersion) {
  for (const std::string word : {"version", "--version", "-v"}) {
    const auto result = agent({word});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(std::regex_match(result.out, std::regex(startLine(word) + "Brackenwatcher Agent 0\\.6\\.0 \\(protocol v2\\)\n")))
        << result.out;
    EXPECT_EQ(result.err, "");
  }
  // The same start line went to the log file.
  const std::string log = readText(dir_ / "logs/agent.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(startLine("-v")))) << log;
}

TEST_F(AgentCli, HelpAndUnknownWordsPrintUsage) {
  const struct {
    std::string word;
    int status;
  } cases[] = {{"help", 0}, {"--help", 0}, {"-h", 0}, {"Version", 2}, {"frobnicate", 2}, {"", 2}};
  for (const auto& c : cases) {
    const auto result = agent({c.word});
    EXPECT_EQ(result.exitStatus, c.status) << c.word;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(startLine(c.word) + "Brackenwatcher agent\n[^]*")));
    EXPECT_TRUE(result.out.ends_with(std::string(cli::kUsage))) << c.word;
  }
  // Nothing but the start line is logged for an unknown word.
  const std::string log = readText(dir_ / "logs/agent.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

TEST_F(AgentCli, GuidanceCommands) {
  auto result = agent({"install"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.out.ends_with(
      "On macOS/Linux, use the install script (deploy/scripts/install.sh) to set up a\n"
      "user service, or run `brackenwatch-agent run` yourself. Auto-install via this\n"
      "binary is Windows-only in this release.\n"));
  result = agent({"uninstall"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.out.ends_with("On macOS/Linux, remove the user service created by install.sh (it prints the path).\n"));
}

TEST_F(AgentCli, FailuresAreLoggedAndPrintedOnStandardError) {
  const std::string message =
      "install-service is Windows-only; on Linux/macOS run `brackenwatch-agent run` under systemd/launchd";
  auto result = agent({"install-service"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "error: " + message + "\n");
  EXPECT_TRUE(std::regex_search(
      result.out, std::regex(std::string(kStampPattern) + " ERROR command \"install-service\" failed: install-service")));

  result = agent({"apply-update", "--mode", "tray"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "error: apply-update: --target is required\n");
}

TEST_F(AgentCli, UnenrollRemovesTheSubscriberSectionOnly) {
  writeText(dir_ / "config.json",
            R"({"port": 9999, "subscriber": {"enrolled": true, "apiBaseUrl": "https://f.test", "agentGuid": "g"},
                "agent": {"role": "defensive"}})");
  auto result = agent({"unenroll"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.out.ends_with("Left subscriber mode \u2014 the agent is local-only again (no outbound).\n"));
  const std::string saved = readText(dir_ / "config.json");
  EXPECT_EQ(saved.find("subscriber"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"port\": 9999"), std::string::npos);
  EXPECT_NE(saved.find("\"agent\""), std::string::npos);

  // Without a subscriber section it still saves and confirms.
  std::filesystem::remove(dir_ / "config.json");
  result = agent({"unenroll"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));
}

TEST_F(AgentCli, UnenrollReportsASaveFailure) {
  std::filesystem::create_directories(dir_ / "config.json");
  const auto result = agent({"unenroll"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "config.json"));
}

TEST_F(AgentCli, BrokenConfigurationStillStartsAndIsKept) {
  for (const std::string content : {"{not json", R"({"port": "high", "mode": 3})", "\xEF\xBB\xBF{}"}) {
    writeText(dir_ / "config.json", content);
    const auto result = agent({"version"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readText(dir_ / "config.json"), content);
  }
}

TEST_F(AgentCli, LogFolderThatCannotBeMadeStillPrintsTheStartLine) {
  writeText(dir_ / "logs", "in the way");
  const auto result = agent({"version"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(std::regex_search(result.out, std::regex(startLine("version")))) << result.out;
  EXPECT_EQ(readText(dir_ / "logs"), "in the way");
}

TEST_F(AgentCli, ClosedStandardOutputStillLogsToTheFile) {
  auto o = options();
  o.closeStdout = true;
  const auto result = runAgent({"version"}, o);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(std::regex_search(readText(dir_ / "logs/agent.log"), std::regex(startLine("version"))));
}

TEST_F(AgentCli, HeadlessRunPrintsTheBannerAndStopsOnSignals) {
  const struct {
    std::vector<std::string> args;
    int signal;
    const char* config;
    const char* note;
  } cases[] = {
      {{}, SIGTERM, R"({"port": 48123})", "  (system tray is Windows-only in this release; running headless)\n"},
      {{"run"}, SIGINT, R"({"port": 48123})", ""},
      {{"service"}, SIGTERM, R"({"port": 48123})", ""},
  };
  // The test build listens on a free port of its own choosing; the banner
  // shows the configured one.
  auto o = options();
  o.env["BW_TEST_ANY_PORT"] = "1";
  for (const auto& c : cases) {
    const std::string port = "48123";
    writeText(dir_ / "config.json", c.config);
    Child child(testAgentBinary(), c.args, o);
    ASSERT_TRUE(child.waitForOutput("  data folder: ", std::chrono::seconds(10)));
    child.signal(c.signal);
    const auto result = child.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.exitStatus, 0);
    const std::string banner = std::string(c.note) +
                               "\n  Brackenwatcher Agent v0.6.0  (protocol v2)\n"
                               "  listening on https://localhost:" + port + "  (loopback only \u2014 data never leaves this "
                               "machine)\n"
                               "  mode: on-demand\n"
                               "  token auth: OFF (loopback + CORS allowlist). Set BW_AGENT_TOKEN-style config to "
                               "harden.\n"
                               "  data folder: " +
                               (dir_ / "data").string() + "\n\n";
    EXPECT_NE(result.out.find(banner), std::string::npos) << result.out;
  }
}

TEST(Banner, BackgroundWithoutConsentAndTokenLines) {
  config::Record record = config::Defaults();
  record.Mode = "background";
  record.Token = "t";
  std::string text = cli::banner(record, "/d/data");
  EXPECT_NE(text.find("  mode: background\n  NOTE: background mode set but no consent recorded \u2014 not collecting. "
                      "See /legal/consent.\n  data folder: /d/data\n\n"),
            std::string::npos)
      << text;
  record.Consent = config::Consent{"x", 1};
  text = cli::banner(record, "/d/data");
  EXPECT_EQ(text.find("NOTE"), std::string::npos);
  record.Mode = "Background";
  record.Consent.reset();
  EXPECT_EQ(cli::banner(record, "/d").find("NOTE"), std::string::npos);
}

}  // namespace
}  // namespace bw::testing
