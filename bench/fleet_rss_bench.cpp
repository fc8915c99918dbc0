// Resident memory of an idle agent enrolled with a local stand-in fleet,
// beside the same agent not enrolled, started together and measured at the
// same moments. BW_RSS_SECONDS sets the run (default 60 s); the enrolled
// agent checks in every 10 s here instead of every 300 s, so its fleet link
// works through several passes within the shorter run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fleet_server.h"

// Declared here so start can copy every variable of this process's environment into the child's.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A started agent: its data folder and process id, which is -1 when the spawn failed; stop returns
// at once for any pid not above zero.
struct Agent {
  fs::path dir;
  pid_t pid = -1;
};

// Writes the config into dir, builds the child's environment, and spawns the agent binary with the
// argument run; the returned pid is -1 if posix_spawn fails.
Agent start(const fs::path& dir, const std::string& configJson, const std::string& caFile) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << configJson;
  std::map<std::string, std::string> env;
  // Each entry is split at its first '='; an entry without one maps to an empty value, and because
  // the map is keyed by name, a later duplicate name replaces an earlier one.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  // Both spellings of the proxy variable are dropped so the agent reaches the local fleet
  // directly.
  env.erase("HTTPS_PROXY");
  env.erase("https_proxy");
  env["BW_DATA_DIR"] = dir.string();
  env["BW_TEST_ANY_PORT"] = "1";
  env["SSL_CERT_FILE"] = caFile;
  // flat owns the "name=value" strings and envp only points into them, so flat must stay alive
  // until posix_spawn returns.
  std::vector<std::string> flat;
  for (const auto& [name, value] : env) {
    flat.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& text : flat) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  const std::string out = (dir / "stdout.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 truncates stdout.txt and descriptor 2 appends to the same file, so both output
  // streams end up in one log per agent.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string program = BW_TEST_AGENT_BINARY;
  std::string word = "run";
  char* argv[] = {program.data(), word.data(), nullptr};
  Agent agent{dir, -1};
  if (posix_spawn(&agent.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    agent.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return agent;
}

// VmRSS and VmHWM in KiB.
std::pair<long, long> memoryOf(pid_t pid) {
  // If the process is gone or a line is absent, the matching value stays -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = -1;
  long peak = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // atol skips the spaces after the six-character tag and stops at the unit, so "VmRSS:   1234
      // kB" gives 1234.
      rss = std::atol(line.c_str() + 6);
    } else if (line.rfind("VmHWM:", 0) == 0) {
      peak = std::atol(line.c_str() + 6);
    }
  }
  return {rss, peak};
}

void stop(const Agent& agent) {
  if (agent.pid <= 0) {
    return;
  }
  ::kill(agent.pid, SIGTERM);
  int status = 0;
  // Polls up to 200 times, 50 ms apart (about 10 s), for the agent to exit after SIGTERM; a
  // successful waitpid also reaps it, otherwise SIGKILL follows.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(agent.pid, &status, WNOHANG) == agent.pid) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(agent.pid, SIGKILL);
  ::waitpid(agent.pid, &status, 0);
}

}  // namespace

int main() {
  const char* secondsText = std::getenv("BW_RSS_SECONDS");
  // A missing, non-numeric, zero or negative value falls back to 60 seconds.
  const int seconds = secondsText != nullptr && std::atoi(secondsText) > 0 ? std::atoi(secondsText) : 60;
  std::string pattern = (fs::temp_directory_path() / "bw-fleet-rss-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  int status = 0;
  {
    // The fleet server lives in this block so that it outlasts both agents, which are stopped
    // first; the folder is removed only after the server has gone.
    bw::testing::FleetServer fleet(dir);
    const std::string enrolled =
        R"({"subscriber": {"enrolled": true, "apiBaseUrl": ")" + fleet.base() +
        R"(", "agentGuid": "rss-agent", "companyId": "c", "posthogKey": "phc_bench", "posthogHost": ")" +
        fleet.base() + R"(", "projectKey": "brackenwatcher", "heartbeatSeconds": 10}})";
    const Agent withFleet = start(dir / "enrolled", enrolled, fleet.caFile());
    // The empty config leaves this agent unenrolled, but it gets the same CA file and the same
    // start path as the enrolled one.
    const Agent local = start(dir / "local", "{}", fleet.caFile());
    if (withFleet.pid <= 0 || local.pid <= 0) {
      std::fprintf(stderr, "cannot start the agent binary\n");
      status = 1;
    } else {
      std::printf("%-8s %-22s %-22s %s\n", "seconds", "enrolled RSS/peak KiB", "local RSS/peak KiB", "check-ins");
      // Samples every 10 s from 0 up to the run length inclusive; with the default of 60 that
      // gives seven rows (0, 10, ..., 60). For a length that is not a multiple of 10, the last row
      // is at the largest multiple below it.
      for (int elapsed = 0; elapsed <= seconds; elapsed += 10) {
        if (elapsed > 0) {
          std::this_thread::sleep_for(std::chrono::seconds(10));
        }
        const auto [rssA, peakA] = memoryOf(withFleet.pid);
        const auto [rssB, peakB] = memoryOf(local.pid);
        // The last column is the running total of check-in posts the fleet server has received so
        // far.
        std::printf("%-8d %-22s %-22s %d\n", elapsed,
                    (std::to_string(rssA) + "/" + std::to_string(peakA)).c_str(),
                    (std::to_string(rssB) + "/" + std::to_string(peakB)).c_str(),
                    fleet.count("/api/bwk/agents/checkin"));
        // Each row is flushed so that progress shows during the long sleeps, even when output goes
        // to a pipe.
        std::fflush(stdout);
      }
    }
    // Also reached when only one agent started; stop does nothing for the one whose pid is -1.
    stop(withFleet);
    stop(local);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
