// Linux's own process actions against children of this test. Signalling
// another user's process needs root for the EPERM case; that case is skipped,
// saying why, when the test does not run as root.
#include "enforce/enforce_linux.h"
#include "enforce/scope_linux.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::enforce {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProtected = "refused: protected/critical process";

// A stand-in for the process reader: the start ticks as the creation time,
// the executable without the deleted mark.
Observed observeForTest(std::int64_t pid) {
  Observed out;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return out;
  }
  out.Found = true;
  const auto close = stat->rfind(')');
  std::size_t field = 0;
  std::size_t at = close + 2;
  while (at < stat->size() && field < 19) {
    at = stat->find(' ', at) + 1;
    ++field;
  }
  out.CreatedMs = std::stoll(stat->substr(at, stat->find(' ', at) - at));
  char buffer[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
  if (n > 0) {
    out.ExePath = std::string(withoutDeletedMark(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  return out;
}

template <class Check>
bool eventually(const Check& check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child running `program` (once it has replaced the forked test process).
std::unique_ptr<testing::Child> started(const std::string& program, const std::string& name) {
  auto child = std::make_unique<testing::Child>(program, std::vector<std::string>{"60"});
  const pid_t pid = child->pid();
  EXPECT_TRUE(eventually([&] { return observeForTest(pid).ExePath.ends_with(name); })) << program;
  return child;
}

ActionSet actionsForTest() {
  return linuxActions(LinuxActionOptions{.proc = "/proc",
                                         .observe = observeForTest,
                                         .self = ::getpid(),
                                         .supervisor = ::getppid(),
                                         .exitWait = 5s,
                                         .stateWait = 2s,
                                         .blocker = nullptr});
}


char stateOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto parsed = stat ? parseTaskState(*stat) : std::nullopt;
  return parsed ? parsed->State : '?';
}

TEST(LinuxTaskState, ParsesTheFieldsAfterTheName) {
  const auto state = parseTaskState("42 (a) b (c)) T 7 42 42 0 -1 2129984 0 0");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->State, 'T');
  EXPECT_EQ(state->ParentPID, 7);
  EXPECT_EQ(state->Flags, 2129984u);
  for (const char* bad : {"", "42 (a", "42 (a) S", "42 (a) S x 1 1 0 -1 5", "42 (a) SS 1 1 1 0 -1 5"}) {
    EXPECT_FALSE(parseTaskState(bad).has_value()) << bad;
  }
}

TEST(LinuxActions, KillSuspendAndResumeAChild) {
  const ActionSet actions = actionsForTest();
  auto started_ = started("/bin/sleep", "sleep");
  testing::Child& child = *started_;
  const pid_t pid = child.pid();

  Result suspended = actions.apply("suspend", pid, "sleep", std::nullopt);
  EXPECT_TRUE(suspended.OK) << suspended.Message;
  EXPECT_EQ(suspended.Message, "process suspended");
  EXPECT_EQ(suspended.ExePath, observeForTest(pid).ExePath);
  EXPECT_NE(suspended.ExePath.find("sleep"), std::string::npos) << suspended.ExePath;
  EXPECT_TRUE(stateOf(pid) == 'T' || stateOf(pid) == 't');

  Result resumed = actions.apply("resume", pid, "sleep", std::nullopt);
  EXPECT_TRUE(resumed.OK) << resumed.Message;
  EXPECT_EQ(resumed.Message, "process resumed");
  EXPECT_NE(stateOf(pid), 'T');

  Result killed = actions.apply("kill", pid, "sleep", observeForTest(pid).CreatedMs);
  EXPECT_TRUE(killed.OK) << killed.Message;
  EXPECT_EQ(killed.Message, "process killed");
  EXPECT_EQ(killed.Action, "kill");
  EXPECT_EQ(killed.PID, pid);
  const testing::Finished finished = child.wait(5s);
  EXPECT_EQ(finished.signal, SIGKILL);

  const Result gone = actions.apply("kill", pid, "sleep", std::nullopt);
  EXPECT_FALSE(gone.OK);
  EXPECT_EQ(gone.Message, "refused: no such process");
}

TEST(LinuxActions, APidOfAnotherProcessIsRefusedAndNotSignalled) {
  const ActionSet actions = actionsForTest();
  auto started_ = started("/bin/sleep", "sleep");
  testing::Child& child = *started_;
  const Observed seen = observeForTest(child.pid());
  for (const char* action : {"kill", "suspend"}) {
    const Result refused = actions.apply(action, child.pid(), "sleep", seen.CreatedMs + 1);
    EXPECT_FALSE(refused.OK);
    EXPECT_EQ(refused.Message, "refused: the pid now belongs to another process");
  }
  EXPECT_NE(stateOf(child.pid()), 'T');
  EXPECT_TRUE(observeForTest(child.pid()).Found) << "never signalled";
}

TEST(LinuxActions, TheProtectedSet) {
  const ActionSet actions = actionsForTest();
  // A kernel thread: kthreadd's first child, when the kernel shows one.
  std::int64_t kernelThread = 2;
  const struct {
    std::int64_t pid;
    const char* name;
  } cases[] = {
      {1, "init"},
      {kernelThread, "kthreadd"},
      {::getpid(), "test"},
      {::getppid(), "parent"},
      {4242424, "lsass.exe"},  // the fixed names stay
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(actions.isProtected(c.pid, c.name)) << c.pid;
    for (const char* action : {"kill", "suspend", "resume", "block-network", "unblock-network"}) {
      const Result refused = actions.apply(action, c.pid, c.name, std::nullopt);
      EXPECT_FALSE(refused.OK);
      EXPECT_EQ(refused.Message, kProtected) << action << " " << c.pid;
      EXPECT_EQ(refused.ExePath, "");
    }
  }
  // The word and the pid are checked first, as in the refusing set.
  EXPECT_EQ(actions.apply("Kill", 1, "", std::nullopt).Message, "unknown action");
  EXPECT_EQ(actions.apply("kill", 0, "", std::nullopt).Message, "invalid pid");

  // Core daemons by their command name, read from the system.
  testing::Child child("/bin/sleep", {"60"});
  EXPECT_FALSE(actions.isProtected(child.pid(), "sshd")) << "the caller's name alone protects nothing here";
  EXPECT_FALSE(isLinuxProtected("/proc", child.pid(), ::getpid(), ::getppid()));
}

TEST(LinuxActions, CoreDaemonsByCommandName) {
  // A program whose command name is "sshd": a copy of sleep under that name.
  testing::TempDir dir;
  const auto copy = dir / "sshd";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto started_ = started(copy.string(), "sshd");
  testing::Child& child = *started_;
  const ActionSet actions = actionsForTest();
  EXPECT_TRUE(isLinuxProtected("/proc", child.pid(), ::getpid(), ::getppid()));
  EXPECT_EQ(actions.apply("kill", child.pid(), "renamed", std::nullopt).Message, kProtected);
}

TEST(LinuxActions, WithoutABlockerBlockingIsRefused) {
  const ActionSet actions = actionsForTest();
  testing::Child child("/bin/sleep", {"60"});
  const Result result = actions.apply("block-network", child.pid(), "sleep", std::nullopt);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.ExePath, "");
}

// An agent running as an ordinary user acts only on its user's processes:
// the kernel's refusal is said plainly.
TEST(LinuxActions, PermissionDeniedIsReportedPlainly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process of another user";
  }
  auto started_ = started("/bin/sleep", "sleep");
  testing::Child& target = *started_;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::close(report[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    const Result r = actionsForTest().apply("kill", target.pid(), "sleep", std::nullopt);
    const std::string text = (r.OK ? "ok:" : "no:") + r.Message;
    ssize_t written = ::write(report[1], text.data(), text.size());
    ::_exit(written > 0 ? 0 : 4);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(agent, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "no:refused: the kernel denied it (EPERM): this agent's user may not act on that process");
  EXPECT_TRUE(observeForTest(target.pid()).Found);
}

// ---- Blocks: the pure parts -------------------------------------------------------------

TEST(NetworkBlocks, InterpretersByFileName) {
  for (const char* path : {"/bin/sh", "/usr/bin/bash", "/usr/bin/dash", "/usr/bin/python3", "/usr/bin/python3.11",
                           "/usr/bin/perl5.36.0", "/usr/bin/ruby", "/usr/bin/node", "/usr/lib/jvm/bin/java",
                           "/usr/bin/BASH"}) {
    EXPECT_TRUE(isInterpreter(path)) << path;
  }
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/curl", "/opt/shell-tool", "/usr/bin/pythonista", ""}) {
    EXPECT_FALSE(isInterpreter(path)) << path;
  }
}

TEST(NetworkBlocks, RecordRoundTripsOneBlockPerLine) {
  const std::vector<BlockedProgram> blocks = {
      {.Path = "/opt/App/bin/worker", .Device = 2049, .Inode = 123456, .Interpreter = false,
       .Cgroup = "bw/bw-block-2049-123456", .Scopes = {}, .Origins = {{42, "system.slice/app.service"}, {43, ""}}},
      {.Path = "/usr/bin/python3.11", .Device = 2049, .Inode = 77, .Interpreter = true,
       .Cgroup = "bw/bw-block-77-500", .Scopes = {}, .Origins = {}},
      {.Path = "/usr/bin/worker", .Device = 2049, .Inode = 78, .Interpreter = false, .Cgroup = {},
       .Scopes = {{"worker.service", "bw-block-2049-78-900.scope", "system.slice/bw-block-2049-78-900.scope"},
                  {"user@1000.service", "bw-block-2049-78-950.scope",
                   "user.slice/user-1000.slice/bw-block-2049-78-950.scope"}},
       .Origins = {{900, "system.slice/worker.service"},
                   {950, "user.slice/user-1000.slice/user@1000.service/app.slice/x.scope"}}},
  };
  const std::string text = encodeBlocks(blocks);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find(R"("scopes")"), text.rfind(R"("scopes")")) << "omitted for a cgroup of the agent's own";
  EXPECT_NE(text.find(R"("path":"/opt/App/bin/worker",)"), std::string::npos) << text;
  const auto decoded = decodeBlocks(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, blocks);
  EXPECT_TRUE(decodeBlocks("").value().empty());
  for (const char* bad : {"not json\n", R"({"path": "/x"})", R"({"path": "/x", "cgroup": "a\"b"})",
                          R"({"path": 3, "cgroup": "a"})", R"({"path": "/x", "cgroup": "a", "scope": "x.service"})",
                          R"({"path": "/x", "cgroup": "a", "scope": "bw-block-1;rm.scope"})",
                          R"({"path": "/x", "scopes": [{"unit": "a.service", "scope": "x.service", "cgroup": "a"}]})",
                          R"({"path": "/x", "scopes": [{"unit": "a b", "scope": "bw-block-1.scope", "cgroup": "a"}]})",
                          R"({"path": "/x", "scopes": [{"unit": "a", "scope": "bw-block-1.scope", "cgroup": ""}]})",
                          R"({"path": "/x", "scopes": []})"}) {
    EXPECT_FALSE(decodeBlocks(bad).has_value()) << bad;
  }
}

TEST(NetworkBlocks, TheTableRejectsEachBlocksCgroupAndPassesLoopback) {
  EXPECT_EQ(blockCommands({}), "add table inet brackenwatch_block\ndelete table inet brackenwatch_block\n");
  const std::string text = blockCommands({BlockedProgram{.Path = "/x", .Device = 1, .Inode = 2, .Interpreter = false,
                                                         .Cgroup = "a/b/bw-block-1-2", .Scopes = {}, .Origins = {}}});
  for (const char* part : {"oif \"lo\" accept", "iif \"lo\" accept",
                           "socket cgroupv2 level 3 \"a/b/bw-block-1-2\" meta l4proto tcp reject with tcp reset",
                           "socket cgroupv2 level 3 \"a/b/bw-block-1-2\" drop"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(parseCgroupV2("12:pids:/x\n0::/user.slice/app.scope\n"), "user.slice/app.scope");
  EXPECT_EQ(parseCgroupV2("0::/\n"), "");
  EXPECT_FALSE(parseCgroupV2("4:memory:/x\n").has_value());
}

TEST(SystemdPlacement, WhereACgroupSitsAmongUnits) {
  const struct {
    const char* cgroup;
    const char* unit;
    std::optional<UnitPlace> place;
  } cases[] = {
      {"system.slice/nginx.service", "nginx.service", UnitPlace{"nginx.service", "", "system.slice"}},
      {"user.slice/user-1000.slice/session-3.scope", "session-3.scope",
       UnitPlace{"session-3.scope", "", "user-1000.slice"}},
      {"user.slice/user-1000.slice/user@1000.service/app.slice/x.scope", "user@1000.service",
       UnitPlace{"user@1000.service", "app.slice/x.scope", "user-1000.slice"}},
      {"init.scope", "init.scope", UnitPlace{"init.scope", "", ""}},
      {"system.slice/other.service", "nginx.service", std::nullopt},
      {"", "-.slice", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placeIn(c.cgroup, c.unit), c.place) << c.cgroup;
  }
  EXPECT_EQ(scopeName(false, 2049, 77, 900), "bw-block-2049-77-900.scope");
  EXPECT_EQ(scopeName(true, 2049, 77, 900), "bw-block-77-900.scope");
}

TEST(SystemdPlacement, SystemdManagesTheCgroupsWhereItsRuntimeFolderIsMade) {
  testing::TempDir root;
  EXPECT_FALSE(systemdManagesCgroups(root.path()));
  std::filesystem::create_directories(root / "run" / "systemd");
  testing::writeText(root / "run" / "systemd" / "system", "");
  EXPECT_FALSE(systemdManagesCgroups(root.path())) << "a file is not the folder";
  std::filesystem::remove(root / "run" / "systemd" / "system");
  std::filesystem::create_directories(root / "run" / "systemd" / "system");
  EXPECT_TRUE(systemdManagesCgroups(root.path()));
}

}  // namespace
}  // namespace bw::enforce
