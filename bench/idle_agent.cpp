// An idle agent with the fleet monitor and its sensors running, beside the
// same agent not enrolled, started together and measured over the same
// stretch of time: processor time used (user + system, from /proc) and
// resident memory (current and peak).
//
//   bw_idle_agent [seconds]     default 180
//
// Both are the test build with their own data folders; the enrolled one
// talks to a local HTTPS fleet stand-in (heartbeat every 60 s, drain every
// 5 s) and its file sensor polls a home folder holding 2,000 files.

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "crypto/crypto.h"
#include "support/fleet_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so nested paths such as Documents/d7/f700 can be written
// directly.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Spawns the agent binary with the argument run, its own data folder, the given home folder, and
// standard output sent to log (standard error is inherited); a failed spawn ends this whole
// program with status 1.
pid_t start(const fs::path& data, const fs::path& home, const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Every inherited BW_ variable and HOME is dropped, so only the values set below reach the
    // agent.
    if (!entry.starts_with("BW_") && !entry.starts_with("HOME=")) {
      env.push_back(entry);
    }
  }
  env.push_back("BW_DATA_DIR=" + data.string());
  env.push_back("BW_TEST_ANY_PORT=1");
  env.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  // envp points into env's strings, which stay alive until the spawn returns.
  for (auto& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string program = BW_TEST_AGENT_BINARY;
  std::string command = "run";
  char* argv[] = {program.data(), command.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One reading of a process: processor time in seconds since it started, plus current and peak
// resident memory in KiB.
struct Usage {
  double cpuSeconds = 0;
  long rssKiB = 0;
  long peakKiB = 0;
};

Usage usage(pid_t pid) {
  Usage out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 2, the command name, is in parentheses and may hold spaces, so parsing starts two
  // characters past the last ')', after the space, at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) {
    values.push_back(value);
  }
  // utime and stime are fields 14 and 15; the list starts at field 3.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Index 11 is field 14 (utime) and index 12 is field 15 (stime), both in clock ticks; for
  // example, 250 + 50 ticks at 100 per second give 3.0 s. at() throws if the list is shorter than
  // that.
  out.cpuSeconds = (std::stod(values.at(11)) + std::stod(values.at(12))) / ticks;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      out.rssKiB = std::stol(line.substr(6));
    } else if (line.starts_with("VmHWM:")) {
      out.peakKiB = std::stol(line.substr(6));
    }
  }
  return out;
}

// True once the agent's log holds its listening line; the whole log is reread on each call.
bool listening(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("listening on https://127.0.0.1:") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the idle stretch lasts 180 s; atoi gives 0 for a non-number.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
  std::string pattern = (fs::temp_directory_path() / "bw-idle-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  bw::testing::FleetServer fleet(dir);
  // Every eventId in a posted batch is answered as accepted, so the enrolled agent's outbox can
  // drain.
  fleet.respond("POST", "/api/bwk/agents/events", [](const bw::testing::FleetRequest& request) {
    nlohmann::json ids = nlohmann::json::array();
    const auto body = request.json();
    for (const auto& event : body["events"]) {
      ids.push_back(event["eventId"]);
    }
    return bw::testing::FleetReply{.body = nlohmann::json{{"accepted", ids}}.dump()};
  });
  ::setenv("SSL_CERT_FILE", fleet.caFile().c_str(), 1);

  const fs::path home = dir / "home";
  // 2,000 one-byte files in 20 folders of 100: file i goes into d(i/100), so f0..f99 are in d0 and
  // f1999 is in d19.
  for (int i = 0; i < 2000; ++i) {
    writeText(home / "Documents" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), "x");
  }
  // Only this config enrols the agent and enables monitoring; the other agent gets an empty one.
  writeText(dir / "enrolled/config.json",
            bw::json::file(bw::json::Map{
                {"subscriber",
                 {{"enrolled", true},
                  {"apiBaseUrl", fleet.base()},
                  {"agentGuid", "agent-idle"},
                  {"agentSecretEnc", bw::crypto::encodeBase64("idle")}}},
                {"monitoring", {{"enabled", true}}}}));
  writeText(dir / "local/config.json", "{}");

  // Both agents share one home folder, but each has its own data folder and log.
  const pid_t enrolled = start(dir / "enrolled", home, dir / "enrolled.out");
  const pid_t local = start(dir / "local", home, dir / "local.out");
  // Waits up to 300 polls, 100 ms apart (about 30 s), for both logs to show the listening line;
  // measuring goes ahead even if one never appears.
  for (int i = 0; i < 300 && !(listening(dir / "enrolled.out") && listening(dir / "local.out")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Start-up is not idling: measure from here.
  const Usage enrolledStart = usage(enrolled);
  const Usage localStart = usage(local);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage enrolledEnd = usage(enrolled);
  const Usage localEnd = usage(local);
  // Counts every heartbeat the fleet server received, including any sent during start-up.
  const int heartbeats = fleet.count("/api/bwk/agents/heartbeat");
  // Each agent gets SIGTERM and is then waited for with no time limit.
  for (const pid_t pid : {enrolled, local}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Removed before printing, since all the readings are already held in memory.
  fs::remove_all(dir);

  // cpu is the difference between the two readings, also shown as a share of one core over the
  // idle stretch (0.9 s over 180 s is 0.500%); rss and peak come from the end reading.
  const auto row = [seconds](const char* name, const Usage& from, const Usage& to) {
    const double cpu = to.cpuSeconds - from.cpuSeconds;
    std::printf("%-30s cpu %7.2f s (%5.3f%% of one core)  rss %6ld KiB  peak %6ld KiB\n", name, cpu,
                100.0 * cpu / seconds, to.rssKiB, to.peakKiB);
  };
  std::printf("idle for %d s after start-up (both agents side by side)\n", seconds);
  row("enrolled, monitor + sensors", enrolledStart, enrolledEnd);
  row("not enrolled", localStart, localEnd);
  std::printf("heartbeats received: %d\n", heartbeats);
  return 0;
}
