// Linux's own process actions against children of this test. Signalling
// another user's process needs root for the EPERM case; that case is skipped,
// saying why, when the test does not run as root.
#include "enforce/enforce_linux.h"
#include "enforce/scope_linux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::enforce {
namespace {

using namespace std::chrono_literals;

// Every refusal on the protected path carries exactly this text, whatever the action.
constexpr const char* kProtected = "refused: protected/critical process";

// A stand-in for the process reader: the start ticks as the creation time,
// the executable without the deleted mark.
Observed observeForTest(std::int64_t pid) {
  // A pid whose stat file cannot be read yields an Observed with Found false and the other fields
  // left at their defaults.
  Observed out;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return out;
  }
  out.Found = true;
  // The command name sits in parentheses and may itself hold ')' or spaces, so fields are counted
  // from the last ')'.
  const auto close = stat->rfind(')');
  std::size_t field = 0;
  // close + 2 is the state, the third field. Nineteen steps from there land on the 22nd field, the
  // start time in clock ticks, which this reader reports as CreatedMs without conversion.
  std::size_t at = close + 2;
  while (at < stat->size() && field < 19) {
    at = stat->find(' ', at) + 1;
    ++field;
  }
  out.CreatedMs = std::stoll(stat->substr(at, stat->find(' ', at) - at));
  char buffer[4096];
  // readlink does not NUL-terminate, so only the first n bytes are used. A failure or empty result
  // leaves ExePath empty.
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
  if (n > 0) {
    out.ExePath = std::string(withoutDeletedMark(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  return out;
}

// Polls `check` up to 200 times, 10 ms apart, so a condition has about two seconds to become true
// before this gives up with false.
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
  // The "60" argument makes the program run for a minute, long enough for any test here. The Child
  // owns the process and is handed back by pointer.
  auto child = std::make_unique<testing::Child>(program, std::vector<std::string>{"60"});
  const pid_t pid = child->pid();
  // Right after the fork the child is still a copy of the test binary, so this waits for its
  // executable to end with `name`. It uses EXPECT rather than ASSERT, so the child is returned
  // even on a timeout.
  EXPECT_TRUE(eventually([&] { return observeForTest(pid).ExePath.ends_with(name); })) << program;
  return child;
}

// `self` and `supervisor` are the test and its parent, which the protected-set test relies on. No
// protection set and no network blocker are given, so blocking actions cannot succeed with these
// actions.
ActionSet actionsForTest(std::function<Observed(std::int64_t)> observe = observeForTest) {
  return linuxActions(LinuxActionOptions{.host = {},
                                         .observe = std::move(observe),
                                         .self = ::getpid(),
                                         .supervisor = ::getppid(),
                                         .protection = nullptr,
                                         .exitWait = 5s,
                                         .stateWait = 2s,
                                         .blocker = nullptr});
}


// Returns '?' when the stat file is gone or parseTaskState rejects it, so a reaped pid never reads
// as stopped.
char stateOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto parsed = stat ? parseTaskState(*stat) : std::nullopt;
  return parsed ? parsed->State : '?';
}

TEST(LinuxTaskState, ParsesTheFieldsAfterTheName) {
  // The name "a) b (c)" holds both parentheses and spaces, so parsing must start after the last
  // ')'. That gives state T, parent 7, and flags as the sixth number after the state.
  const auto state = parseTaskState("42 (a) b (c)) T 7 42 42 0 -1 2129984 0 0");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->State, 'T');
  EXPECT_EQ(state->ParentPID, 7);
  EXPECT_EQ(state->Flags, 2129984u);
  // Rejected: empty text, a name never closed, a state with no fields after it, a non-number where
  // the parent belongs, and a state of two letters.
  for (const char* bad : {"", "42 (a", "42 (a) S", "42 (a) S x 1 1 0 -1 5", "42 (a) SS 1 1 1 0 -1 5"}) {
    EXPECT_FALSE(parseTaskState(bad).has_value()) << bad;
  }
}

TEST(LinuxActions, KillSuspendAndResumeAChild) {
  const ActionSet actions = actionsForTest();
  auto started_ = started("/bin/sleep", "sleep");
  testing::Child& child = *started_;
  const pid_t pid = child.pid();

  // nullopt skips the creation-time check, so suspend acts on the pid as it stands.
  Result suspended = actions.apply("suspend", pid, "sleep", std::nullopt);
  EXPECT_TRUE(suspended.OK) << suspended.Message;
  EXPECT_EQ(suspended.Message, "process suspended");
  EXPECT_EQ(suspended.ExePath, observeForTest(pid).ExePath);
  EXPECT_NE(suspended.ExePath.find("sleep"), std::string::npos) << suspended.ExePath;
  // Either stop letter counts: 'T' for a stopped task and 't' for a tracing stop.
  EXPECT_TRUE(stateOf(pid) == 'T' || stateOf(pid) == 't');

  Result resumed = actions.apply("resume", pid, "sleep", std::nullopt);
  EXPECT_TRUE(resumed.OK) << resumed.Message;
  EXPECT_EQ(resumed.Message, "process resumed");
  EXPECT_NE(stateOf(pid), 'T');

  // The creation time just read is passed, so kill first confirms the pid still names the same
  // process.
  Result killed = actions.apply("kill", pid, "sleep", observeForTest(pid).CreatedMs);
  EXPECT_TRUE(killed.OK) << killed.Message;
  EXPECT_EQ(killed.Message, "process killed");
  EXPECT_EQ(killed.Action, "kill");
  EXPECT_EQ(killed.PID, pid);
  // Waiting reaps the child. Only then is the pid truly gone for the next call.
  const testing::Finished finished = child.wait(5s);
  EXPECT_EQ(finished.signal, SIGKILL);

  // With the child reaped, the same pid is reported as missing rather than signalled again.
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
    // A creation time one tick off plays a pid reused by another process. Both kill and suspend
    // must refuse before sending any signal.
    const Result refused = actions.apply(action, child.pid(), "sleep", seen.CreatedMs + 1);
    EXPECT_FALSE(refused.OK);
    EXPECT_EQ(refused.Message, "refused: the pid now belongs to another process");
  }
  // The checks after the loop confirm neither refused call reached the child: it is not stopped
  // and it still exists.
  EXPECT_NE(stateOf(child.pid()), 'T');
  EXPECT_TRUE(observeForTest(child.pid()).Found) << "never signalled";
}

TEST(LinuxActions, TheProtectedSet) {
  const ActionSet actions = actionsForTest();
  // A kernel thread: kthreadd's first child, when the kernel shows one.
  std::int64_t kernelThread = 2;
  // Each case pairs a pid with the name a caller might give: init, a kernel thread, the test
  // itself (the agent), its parent (the supervisor), and a fixed name on a pid that need not
  // exist.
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
    // Protection is checked on its own, then through each of the five actions. The refusal comes
    // before the executable is read, so ExePath stays empty.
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
  // pid 0 is refused as invalid, not as protected, so the pid check runs before protection as
  // well.
  EXPECT_EQ(actions.apply("kill", 0, "", std::nullopt).Message, "invalid pid");

  // (Once it runs sleep: until then it is a fork of this process, which
  // stands for the agent.)
  auto child = started("/bin/sleep", "sleep");
  // The real process runs sleep, so the name "sshd" passed by the caller does not make it
  // protected.
  EXPECT_FALSE(actions.isProtected(child->pid(), "sshd")) << "the caller's name alone protects nothing here";
}

// A process chooses its command name (prctl, or the name of the file it
// runs): a daemon's name protects nothing. Each can be killed.
TEST(LinuxActions, ANameAProcessChoosesProtectsNothing) {
  // Each daemon name gets its own folder holding a copy of sleep under that name. The copy's
  // command name then comes from the file it runs.
  testing::TempDir dir;
  const ActionSet actions = actionsForTest();
  struct Case {
    const char* how;
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Case> cases;
  // "systemd-journald" has 16 characters, one more than a command name keeps.
  for (const char* name : {"sshd", "systemd", "systemd-journald", "dbus-daemon", "systemd-udevd"}) {
    std::filesystem::create_directories(dir / name);
    const auto copy = dir / name / name;
    std::filesystem::copy_file("/bin/sleep", copy);
    cases.push_back({name, copy.string(), {"60"}});
  }
  // Renamed at run time (perl sets its command name with prctl for $0).
  if (std::filesystem::exists("/usr/bin/perl")) {
    // perl gets the name at run time instead. Its case is added only where perl is installed.
    cases.push_back({"prctl", "/usr/bin/perl", {"-e", "$0 = 'sshd'; sleep 60"}});
  }
  for (const auto& c : cases) {
    testing::Child child(c.program, c.args);
    const pid_t pid = child.pid();
    // The kernel keeps at most 15 characters of a command name, so "systemd-journald" is expected
    // as "systemd-journal". The prctl case expects "sshd".
    const std::string comm = c.how == std::string("prctl") ? "sshd" : std::string(c.how).substr(0, 15);
    const auto commFile = "/proc/" + std::to_string(pid) + "/comm";
    // The name is compared only once the process has taken it. Before that, /proc shows the forked
    // test binary's name.
    ASSERT_TRUE(eventually([&] { return trimSpace(readFile(commFile).value_or("")) == comm; })) << c.how;
    // The caller's name "worker" is neutral, so any protection here would have to come from the
    // process's own daemon name. The test requires that there is none.
    EXPECT_FALSE(actions.isProtected(pid, "worker")) << c.how;
    // No creation time is passed, so the kill acts without an identity check. The wait then proves
    // SIGKILL was delivered.
    const Result killed = actions.apply("kill", pid, "worker", std::nullopt);
    EXPECT_TRUE(killed.OK) << c.how << ": " << killed.Message;
    EXPECT_EQ(child.wait(5s).signal, SIGKILL) << c.how;
  }
}

// The target execs the agent's own executable after it was observed: the
// protected test is made on the process pinned by its pidfd and the
// executable opened for it, so the agent's executable is found and nothing
// is signalled.
TEST(LinuxActions, ATargetThatBecomesTheAgentAfterItWasObservedIsRefused) {
  testing::TempDir dir;
  // The target shell waits for this file before it execs the test binary. Creating the file
  // controls exactly when the exec happens.
  const auto flag = dir / "go";
  // The test binary stands for the agent: `self` is this process.
  const std::string agentExe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The exec runs only the DISABLED_StandsInForTheAgent test, so the target becomes a process of
  // the agent's own executable that just sleeps.
  testing::Child target("/bin/sh", {"-c", "while [ ! -e " + flag.string() + " ]; do sleep 0.01; done; exec " +
                                              agentExe + " --gtest_also_run_disabled_tests "
                                                         "--gtest_filter=LinuxActions.DISABLED_StandsInForTheAgent"});
  const pid_t pid = target.pid();
  // First the target must be running sh, so the first observation sees a harmless shell.
  ASSERT_TRUE(eventually([&] { return observeForTest(pid).ExePath.ends_with("sh"); }));
  int calls = 0;
  Observed first;
  // The first call records the real observation. Any later call triggers the exec, waits until the
  // target runs the agent's executable, and still returns the stale sh observation. A check that
  // trusted observe alone would then let the kill through.
  const ActionSet actions = actionsForTest([&](std::int64_t p) {
    if (++calls == 1) {
      first = observeForTest(p);
      return first;
    }
    // The exec lands just after the second observation.
    testing::writeText(flag, "");
    EXPECT_TRUE(eventually([&] { return observeForTest(p).ExePath == agentExe; }));
    return first;
  });
  // exec keeps the pid and its start time, so the creation time matches. Only the check on the
  // pinned process and its executable can catch the change.
  const Result r = actions.apply("kill", pid, "sh", observeForTest(pid).CreatedMs);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, kProtected);
  EXPECT_TRUE(observeForTest(pid).Found) << "not signalled";
  // Once the exec has happened, asking again with the harmless name also finds the agent's
  // executable.
  EXPECT_TRUE(actions.isProtected(pid, "sh")) << "a process running the agent's executable";
}

// Runs only when named with --gtest_also_run_disabled_tests, as the target's exec does. It sleeps
// for a minute so the target outlives the checks.
TEST(LinuxActions, DISABLED_StandsInForTheAgent) { std::this_thread::sleep_for(60s); }

// Packaged files by identity, in a fixture root: root-owned files in
// root-owned folders, under the names the rule accepts; a file of the same
// name elsewhere, or one another user could have written, is not one. An
// upgrade (a new file under the name) adds the new identity and keeps the
// old one, which a running process may still use.
TEST(LinuxProtection, PackagedFilesAreKnownByIdentityNotName) {
  // The fixture files must be root-owned to count as packaged, and only root can make them so.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the packaged files are root's own";
  }
  testing::TempDir root;
  // The root folder must not be writable by others, or nothing under it could be trusted as
  // packaged.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const auto id = [](const std::filesystem::path& path) {
    // Identity is read through an open descriptor. A file that cannot be opened gets the default
    // FileId.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fileIdOf(fd.get()).value_or(FileId{});
  };
  const auto put = [&](const std::filesystem::path& path, std::filesystem::perms mode = std::filesystem::perms(0755)) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
    // copy_file fails when the target already exists, so an earlier file at the path is removed
    // first. The new file gets its own identity.
    std::filesystem::remove(path);
    std::filesystem::copy_file("/bin/true", path);
    std::filesystem::permissions(path, mode);
    return id(path);
  };
  const FileId python = put(root / "usr/bin/python3.11");
  // python3 is only a link, so it resolves to the python3.11 file and shares its identity.
  std::filesystem::create_symlink("python3.11", root / "usr/bin/python3");
  const FileId sshd = put(root / "usr/sbin/sshd");
  const FileId journald = put(root / "usr/lib/systemd/systemd-journald");
  const FileId elsewhere = put(root / "home/u/bin/sshd");
  // Mode 0777 leaves the file writable by any user, which disqualifies it.
  const FileId writable = put(root / "usr/sbin/dbus-daemon", std::filesystem::perms(0777));
  const FileId local = put(root / "usr/local/bin/python3");
  const FileId curl = put(root / "usr/bin/curl");
  // Both sets are built once here, before the upgrade below, and are used through pointers.
  const auto daemons = packagedDaemons(root.path());
  const auto interpreters = packagedInterpreters(root.path());
  const struct {
    const char* what;
    FileId id;
    bool daemon;
    bool interpreter;
  } cases[] = {
      {"python3.11 (and python3, a link to it)", python, false, true},
      {"sshd", sshd, true, false},
      {"systemd-journald", journald, true, false},
      {"a copy named sshd outside the packaged folders", elsewhere, false, false},
      {"a file others may write", writable, false, false},
      {"/usr/local is not packaged", local, false, false},
      {"a program that is neither", curl, false, false},
  };
  for (const auto& c : cases) {
    // Each file must land in exactly the set its case names, and in no other.
    EXPECT_EQ(daemons->contains(c.id), c.daemon) << c.what;
    EXPECT_EQ(interpreters->contains(c.id), c.interpreter) << c.what;
  }
  // Upgraded: the name now holds a new file; both identities count.
  std::this_thread::sleep_for(10ms);
  const FileId upgraded = put(root / "usr/sbin/sshd.new");
  // The new file is renamed over the old name, so the name now holds a different identity. The set
  // made earlier must learn the new file without the old one being dropped.
  std::filesystem::rename(root / "usr/sbin/sshd.new", root / "usr/sbin/sshd");
  EXPECT_TRUE(daemons->contains(upgraded));
  EXPECT_TRUE(daemons->contains(sshd)) << "a daemon still running the old file";
}

// The protected set on processes: a daemon's packaged executable (by its
// identity), a daemon by the unit systemd reports, against copies and
// units of other names.
TEST(LinuxProtection, DaemonsByTheirExecutableOrTheirUnit) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the packaged files are root's own";
  }
  testing::TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  std::filesystem::create_directories(root / "usr/sbin");
  std::filesystem::copy_file("/bin/sleep", root / "usr/sbin/sshd");
  std::filesystem::create_directories(root / "home/u");
  std::filesystem::copy_file("/bin/sleep", root / "home/u/sshd");
  std::map<std::int64_t, std::string> units;
  // unitOf reads `units` by reference, so entries added after the set is built are still seen when
  // protects asks.
  const ProtectedSet set(ProtectionOptions{.host = {.proc = "/proc", .root = root.path()},
                                           .self = ::getpid(),
                                           .supervisor = ::getppid(),
                                           .unitOf = [&](std::int64_t pid) -> std::optional<std::string> {
                                             const auto unit = units.find(pid);
                                             return unit == units.end() ? std::nullopt
                                                                        : std::optional<std::string>(unit->second);
                                           },
                                           .daemons = {}});
  // The packaged copy and the copy under home run the same sleep code. Only their location and
  // file identity differ.
  testing::Child packaged((root / "usr/sbin/sshd").string(), {"60"});
  testing::Child copy((root / "home/u/sshd").string(), {"60"});
  auto inUnitStarted = started("/bin/sleep", "sleep");
  auto inOtherUnitStarted = started("/bin/sleep", "sleep");
  testing::Child& inUnit = *inUnitStarted;
  testing::Child& inOtherUnit = *inOtherUnitStarted;
  // Both children run plain sleep. Only the unit reported for them separates the protected one
  // from the other.
  units[inUnit.pid()] = "ssh.service";
  units[inOtherUnit.pid()] = "sshd-lookalike.service";
  // Both copies must have exec'd before identity checks mean anything. Until then each is still a
  // fork of the test.
  ASSERT_TRUE(eventually([&] { return observeForTest(copy.pid()).ExePath.ends_with("home/u/sshd"); }));
  ASSERT_TRUE(eventually([&] { return observeForTest(packaged.pid()).ExePath.ends_with("usr/sbin/sshd"); }));
  const struct {
    const char* what;
    pid_t pid;
    bool protectedProcess;
  } cases[] = {
      {"the packaged sshd", packaged.pid(), true},
      {"a copy of it elsewhere named sshd", copy.pid(), false},
      {"a process of ssh.service", inUnit.pid(), true},
      {"a process of another unit", inOtherUnit.pid(), false},
      {"pid 1", 1, true},
      {"the agent", ::getpid(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.protects(c.pid), c.protectedProcess) << c.what;
  }
  // Pins the packaged sshd's process, then its executable. protectsExecutable judges the pinned
  // file, not a path that could change.
  auto target = pinProcess("/proc", packaged.pid());
  ASSERT_TRUE(target.has_value());
  pinExecutable("/proc", *target);
  EXPECT_TRUE(set.protectsExecutable(*target)) << "a daemon's executable is never blocked";
}

TEST(LinuxActions, WithoutABlockerBlockingIsRefused) {
  const ActionSet actions = actionsForTest();
  testing::Child child("/bin/sleep", {"60"});
  // actionsForTest gives no blocker, so block-network fails with no executable path reported.
  const Result result = actions.apply("block-network", child.pid(), "sleep", std::nullopt);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.ExePath, "");
}

// An agent running as an ordinary user acts only on its user's processes:
// the kernel's refusal is said plainly.
TEST(LinuxActions, PermissionDeniedIsReportedPlainly) {
  if (::geteuid() != 0) {
    // Dropping to another user requires starting as root.
    GTEST_SKIP() << "needs root to start a process of another user";
  }
  auto started_ = started("/bin/sleep", "sleep");
  testing::Child& target = *started_;
  // The forked agent reports its Result through this pipe as "ok:" or "no:" followed by the
  // message.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::close(report[0]);
    // The group is changed before the user, since after setresuid the process could no longer
    // change its groups. Exit code 3 marks a failed drop.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    // The target belongs to root while this process now runs as another user, so the kernel
    // refuses the signal.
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
  // The refused kill must have left the target running.
  EXPECT_TRUE(observeForTest(target.pid()).Found);
}

// ---- Blocks: the pure parts -------------------------------------------------------------

TEST(NetworkBlocks, InterpreterNamesAmongPackagedFiles) {
  // Versioned names such as python3.11 and perl5.36.0 and upper-case BASH count as interpreters.
  for (const char* name :
       {"sh", "bash", "dash", "python3", "python3.11", "perl5.36.0", "ruby", "node", "java", "BASH"}) {
    EXPECT_TRUE(isInterpreterName(name)) << name;
  }
  // A name that merely starts like an interpreter, such as pythonista or shell-tool, does not
  // count, and neither does the empty name.
  for (const char* name : {"nginx", "curl", "shell-tool", "pythonista", ""}) {
    EXPECT_FALSE(isInterpreterName(name)) << name;
  }
}

TEST(NetworkBlocks, RecordRoundTripsOneBlockPerLine) {
  // There are three blocks: one in a cgroup of the agent's own with origins, an interpreter, and
  // one placed through two systemd scopes with no cgroup.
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
  // Three blocks give exactly three newline-terminated lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // find equals rfind, so "scopes" occurs at most once. It belongs only to the third block.
  EXPECT_EQ(text.find(R"("scopes")"), text.rfind(R"("scopes")")) << "omitted for a cgroup of the agent's own";
  // The path is written compactly, with no space after the colon, and its capital letters are
  // kept.
  EXPECT_NE(text.find(R"("path":"/opt/App/bin/worker",)"), std::string::npos) << text;
  const auto decoded = decodeBlocks(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, blocks);
  // Empty text decodes to an empty list, not an error.
  EXPECT_TRUE(decodeBlocks("").value().empty());
  // Rejected cases include non-JSON text, a missing cgroup, a quote in a cgroup, a number as the
  // path, a scope not named as a block scope, and a scope containing ';'. The scope-list cases
  // cover a non-block scope, a unit with a space, an empty cgroup, and an empty list.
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
  // Even with no blocks, the table is added and then deleted, so a left-over block table is
  // removed in one run.
  EXPECT_EQ(blockCommands({}), "add table inet brackenwatch_block\ndelete table inet brackenwatch_block\n");
  const std::string text = blockCommands({BlockedProgram{.Path = "/x", .Device = 1, .Inode = 2, .Interpreter = false,
                                                         .Cgroup = "a/b/bw-block-1-2", .Scopes = {}, .Origins = {}}});
  // "a/b/bw-block-1-2" has three path components, hence "level 3". TCP from that cgroup is reset
  // and anything else dropped, while loopback traffic in either direction is accepted.
  for (const char* part : {"oif \"lo\" accept", "iif \"lo\" accept",
                           "socket cgroupv2 level 3 \"a/b/bw-block-1-2\" meta l4proto tcp reject with tcp reset",
                           "socket cgroupv2 level 3 \"a/b/bw-block-1-2\" drop"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // Only the "0::" line, the cgroup v2 entry, is read, without its leading '/'. The root "/" gives
  // the empty string, and text without such a line gives nullopt.
  EXPECT_EQ(parseCgroupV2("12:pids:/x\n0::/user.slice/app.scope\n"), "user.slice/app.scope");
  EXPECT_EQ(parseCgroupV2("0::/\n"), "");
  EXPECT_FALSE(parseCgroupV2("4:memory:/x\n").has_value());
}

TEST(SystemdPlacement, WhereACgroupSitsAmongUnits) {
  // placeIn gives the unit, the path below the unit, and the slice directly above it. For the user
  // manager, "app.slice/x.scope" is the inner path and "user-1000.slice" the slice.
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
  // The first flag leaves the device out of the name: with it false the name is
  // "bw-block-2049-77-900.scope", with it true "bw-block-77-900.scope".
  EXPECT_EQ(scopeName(false, 2049, 77, 900), "bw-block-2049-77-900.scope");
  EXPECT_EQ(scopeName(true, 2049, 77, 900), "bw-block-77-900.scope");
}

TEST(SystemdPlacement, SystemdManagesTheCgroupsWhereItsRuntimeFolderIsMade) {
  testing::TempDir root;
  // An empty root has no run/systemd/system, so systemd is not taken to manage cgroups.
  EXPECT_FALSE(systemdManagesCgroups(root.path()));
  std::filesystem::create_directories(root / "run" / "systemd");
  testing::writeText(root / "run" / "systemd" / "system", "");
  // The check requires a folder: a regular file at run/systemd/system is rejected.
  EXPECT_FALSE(systemdManagesCgroups(root.path())) << "a file is not the folder";
  std::filesystem::remove(root / "run" / "systemd" / "system");
  std::filesystem::create_directories(root / "run" / "systemd" / "system");
  EXPECT_TRUE(systemdManagesCgroups(root.path()));
}

}  // namespace
}  // namespace bw::enforce
