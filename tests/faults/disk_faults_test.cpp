// The agent binary on a disk that fills up and in a folder that turns
// read-only while it runs. Each test runs as root in a mount namespace of its
// own (a small tmpfs for the agent's folder, a read-only bind mount over
// it); where the kernel refuses a namespace or a mount the test is skipped
// and says why.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "store/sqlite.h"
#include "support/fleet_server.h"
#include "support/https_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;

// Moves this test process (and the agent it starts) into a mount namespace of
// its own, so that the mounts below are seen by nobody else; the reason when
// that cannot be done.
std::optional<std::string> enterMountNamespace() {
  if (::geteuid() != 0) {
    return "needs root for a mount namespace";
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return "the kernel refuses a mount namespace: " + errnoText(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make the mounts private: " + errnoText(errno);
  }
  return std::nullopt;
}

// The agent's CPU time so far (user + system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return {};
  }
  // Fields after the command name (which may hold blanks): state is the 3rd
  // field, utime the 14th and stime the 15th.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) {
      utime = std::atoll(field.c_str());
    } else if (index == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::int64_t countRows(const std::filesystem::path& db, std::string_view sql) {
  auto opened = sqlite::Database::Open(db);
  if (!opened) {
    return -1;
  }
  return (*opened)->with([&](sqlite::Connection& c) {
    std::int64_t n = -1;
    ignore(c.each(sql, [&](const sqlite::Statement& row) { n = row.integer(0); }), "count");
    return n;
  });
}

std::string integrity(const std::filesystem::path& db) {
  auto opened = sqlite::Database::Open(db);
  if (!opened) {
    return "open: " + opened.error().message();
  }
  return (*opened)->with([&](sqlite::Connection& c) {
    std::string out;
    ignore(c.each("PRAGMA integrity_check", [&](const sqlite::Statement& row) { out += row.text(0); }), "check");
    return out;
  });
}

// Polls `done` ten times a second (each look opens a database) for up to 20 s.
template <class Predicate>
bool eventually(Predicate done) {
  return waitUntil(
      [&] {
        std::this_thread::sleep_for(100ms);
        return done();
      },
      20s);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// An enrolled agent (sampling every second, heartbeat every second) whose
// whole folder is a small tmpfs in this test's mount namespace.
class DiskFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto refused = enterMountNamespace()) {
      GTEST_SKIP() << *refused;
    }
    std::filesystem::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      GTEST_SKIP() << "the kernel refuses a tmpfs mount: " << errnoText(errno);
    }
    mounted_ = true;
    fleet_.emplace(scratch_.path());
    json::Record config = json::Record::object();
    config["mode"] = "background";
    config["intervalSeconds"] = 1;
    config["consent"] = {{"acceptedAt", "2026-01-01T00:00:00Z"}, {"version", 1}};
    config["subscriber"] = {{"enrolled", true}, {"apiBaseUrl", fleet_->base()}, {"agentGuid", "agent-1"}};
    config["monitoring"] = {{"enabled", true}, {"heartbeatSeconds", 1}};
    writeText(folder_ / "config.json", json::file(config));
    ProcessOptions options;
    options.env["BW_DATA_DIR"] = folder_.string();
    options.env["BW_TEST_ANY_PORT"] = "1";
    options.env["SSL_CERT_FILE"] = fleet_->caFile();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "BW_API_BASE"}) {
      options.env[name] = std::nullopt;
    }
    agent_.emplace(testAgentBinary(), std::vector<std::string>{"run"}, options);
    constexpr std::string_view kListening = "INFO  listening on https://127.0.0.1:";
    ASSERT_TRUE(agent_->waitForOutput(std::string(kListening), 20s)) << agent_->out();
    const std::string out = agent_->out();
    port_ = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
    ASSERT_TRUE(eventually([&] { return samples() >= 2; })) << "no samples stored";
  }

  void TearDown() override {
    if (agent_) {
      agent_->signal(SIGTERM);
      agent_->wait(20s);
      agent_.reset();
    }
    fleet_.reset();
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }

  HttpsAnswer send(const std::string& method, const std::string& path) const {
    HttpsRequest request;
    request.method = method;
    request.url = "https://localhost:" + std::to_string(port_) + path;
    request.caFile = (folder_ / "certs/bw-local-ca.pem").string();
    request.sendBody = method == "POST";
    request.headers = {"Content-Type: application/json"};
    return fetch(request);
  }

  std::int64_t samples() const { return countRows(folder_ / "data/history.db", "SELECT COUNT(*) FROM samples"); }

  // Watches the agent for `window`: it keeps answering and its CPU time
  // stays far below the window (no loop spins).
  void watch(std::chrono::milliseconds window) {
    const auto before = cpuTime(agent_->pid());
    std::this_thread::sleep_for(window);
    EXPECT_EQ(send("GET", "/v1/health").status, 200) << "the agent stopped answering";
    const auto used = cpuTime(agent_->pid()) - before;
    EXPECT_LT(used, window / 4) << "the agent spins: " << used.count() << " ms of CPU in " << window.count() << " ms";
  }

  // The agent stops cleanly and every database it kept is sound.
  void stopAndCheck(std::int64_t samplesBefore) {
    agent_->signal(SIGTERM);
    const auto finished = agent_->wait(20s);
    agent_.reset();
    EXPECT_EQ(finished.exitStatus, 0) << finished.out << finished.err;
    for (const char* name : {"history.db", "forward.db", "command.db"}) {
      const auto path = folder_ / "data" / name;
      if (std::filesystem::exists(path)) {
        EXPECT_EQ(integrity(path), "ok") << name;
      }
    }
    EXPECT_GE(samples(), samplesBefore) << "stored samples were lost";
  }

  TempDir scratch_;
  std::filesystem::path folder_ = scratch_ / "agent";
  bool mounted_ = false;
  std::optional<FleetServer> fleet_;
  std::optional<Child> agent_;
  int port_ = 0;
};

// Fills the tmpfs to the last byte; the file it made.
std::filesystem::path fillUp(const std::filesystem::path& folder) {
  const auto filler = folder / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string block(64 * 1024, 'f');
  for (std::size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < 0) {
      size /= 2;  // then the last pages, down to the byte
    }
  }
  ::close(fd);
  return filler;
}

TEST_F(DiskFaults, AFullDiskIsSurvivedAndLeftWhenSpaceIsFreed) {
  const std::int64_t before = samples();
  const std::size_t logged = agent_->out().size();
  const auto filler = fillUp(folder_);

  EXPECT_EQ(send("POST", "/v1/profile/preset/server").body, "{\"error\":\"apply_failed\"}\n");
  watch(6s);
  const std::string log = agent_->out().substr(logged);
  // Each failing write of the sampling loop is logged once, not each second.
  for (const char* line : {"ERROR sampling: store a local sample failed: ",
                           "ERROR sampling: store an aggregate sample failed: "}) {
    EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;

  std::filesystem::remove(filler);
  const std::int64_t during = samples();
  EXPECT_TRUE(eventually([&] { return samples() > during; })) << "sampling did not resume";
  EXPECT_EQ(send("POST", "/v1/profile/preset/server").status, 200) << "saving did not resume";
  stopAndCheck(before);
}

// A read-only bind mount over the folder: what the agent holds open stays
// writable through the mount it was opened on, every new file is refused.
TEST_F(DiskFaults, AReadOnlyFolderIsSurvivedAndLeftWhenWritableAgain) {
  const std::int64_t before = samples();
  if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "the kernel refuses a bind mount: " << errnoText(errno);
  }
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    const int err = errno;
    ::umount2(folder_.c_str(), MNT_DETACH);
    GTEST_SKIP() << "the kernel refuses to make the bind mount read-only: " << errnoText(err);
  }
  EXPECT_EQ(send("POST", "/v1/profile/preset/server").body, "{\"error\":\"apply_failed\"}\n");
  watch(4s);

  ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << errnoText(errno);
  EXPECT_EQ(send("POST", "/v1/profile/preset/server").status, 200) << "saving did not resume";
  const std::int64_t during = samples();
  EXPECT_TRUE(eventually([&] { return samples() > during; })) << "sampling did not go on";
  stopAndCheck(before);
}

}  // namespace
}  // namespace bw::testing
