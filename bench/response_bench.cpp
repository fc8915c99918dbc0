// Native response on Linux, each figure beside its peer in the same run,
// inside network namespaces this program makes (root needed) and a cgroup
// subtree it makes; nothing touches the host's own network or cgroups.
//
//   isolate:   a verified signed "host-isolate" (guard + isolator + table)
//              until the first dropped packet, beside `nft -f` loading the
//              same ruleset;
//   release:   a verified signed "un-isolate" until the first packet through,
//              beside `nft -f` removing the table;
//   kill:      "kill" until the process has exited, beside kill(2) + waitpid;
//   block:     "block-network" until the first refused connect, beside
//              moving the pid by hand and `nft -f` loading the same table;
//              and the same through a transient scope, where a stand-in
//              systemd manager on a private bus places the process;
//   exec window: from execve of a later process of a blocked program until it
//              sits in the block's cgroup (also through a scope).
//
// Run as root: build/bench/bw_response_bench

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "command/guard.h"
#include "command/ledger.h"
#include "command/signer.h"
#include "core/files.h"
#include "enforce/block_linux.h"
#include "enforce/enforce_linux.h"
#include "enforce/isolate.h"
#include "enforce/isolate_linux.h"
#include "enforce/scope_linux.h"
#include "support/dbus_daemon.h"
#include "support/netns.h"
#include "support/scope_manager.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bw::testing::kFleetAddress;
using bw::testing::kOtherAddress;

constexpr int kFleetPort = 8443;
constexpr int kOtherPort = 9000;
constexpr const char* kBase = "https://192.0.2.1:8443/api";

std::unique_ptr<bw::testing::NetnsPair> gNet;
std::unique_ptr<bw::testing::EchoPeer> gPeer;
std::unique_ptr<bw::testing::TempDir> gDir;
fs::path gCgroup;  // the host's path of this run's cgroup
std::string gSelf;  // this program

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The start of the first connect attempt whose outcome is `wanted`.
Clock::time_point firstAttempt(bool wanted) {
  for (int i = 0; i < 20000; ++i) {
    const auto at = Clock::now();
    if (bw::testing::reachable(kOtherAddress, kOtherPort) == wanted) {
      return at;
    }
  }
  return Clock::now();
}

bool reachableFast() {
  const int fd = bw::testing::connectWithin(kOtherAddress, kOtherPort, 20ms);
  if (fd >= 0) {
    ::close(fd);
  }
  return fd >= 0;
}

Clock::time_point firstFast(bool wanted) {
  for (int i = 0; i < 20000; ++i) {
    const auto at = Clock::now();
    if (reachableFast() == wanted) {
      return at;
    }
  }
  return Clock::now();
}

bw::command::SignedDirective directive(std::uint64_t counter, std::string action) {
  return bw::command::testing::signedBy(
      bw::command::testing::anchorPair(),
      bw::command::SignedDirective{.DirectiveID = "d" + std::to_string(counter),
                                   .TargetAgentGUID = "agent-bench",
                                   .EnrollEpoch = 1,
                                   .Counter = counter,
                                   .Nonce = "n",
                                   .IssuedAt = "2026-01-01T00:00:00Z",
                                   .Expiry = "2099-01-01T00:00:00Z",
                                   .Action = std::move(action),
                                   .Args = {},
                                   .Target = {},
                                   .Sig = {}});
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Isolation --------------------------------------------------------------------------

struct Isolation {
  Isolation()
      : guard(bw::command::testing::anchorPair().publicKey, "agent-bench",
              bw::command::OpenStoreOrMemory(gDir->path() / "missing" / "command.db")),
        isolator(bw::enforce::IsolatorSettings{
            .statePath = gDir->path() / "isolation.json",
            .clock = nullptr,
            .absoluteMax = bw::enforce::kAbsoluteMax,
            .lostGrace = bw::enforce::kLostGrace,
            .hooks = bw::enforce::linuxIsolatorHooks(
                {.apiBaseURL = kBase, .uid = ::geteuid(), .library = "libnftables.so.1", .pins = {}})}) {}
  bool handle(const std::string& action) {
    const auto decision = guard.Handle([](std::int64_t) { return bw::command::ObservedProcess{}; },
                                       directive(++counter, action));
    return decision.proceed;
  }
  bw::command::Guard guard;
  bw::enforce::Isolator isolator;
  std::uint64_t counter = 0;
};

void BM_SignedIsolateToFirstDrop(benchmark::State& state) {
  Isolation iso;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!iso.handle("host-isolate") || !iso.isolator.Isolate(kBase).OK) {
      state.SkipWithError("isolate failed");
      return;
    }
    state.SetIterationTime(seconds(firstFast(false) - t0));
    (void)iso.isolator.UnIsolate();
    firstAttempt(true);
  }
}

void BM_SignedUnIsolateToFirstPacketThrough(benchmark::State& state) {
  Isolation iso;
  for (auto _ : state) {
    if (!iso.handle("host-isolate") || !iso.isolator.Isolate(kBase).OK) {
      state.SkipWithError("isolate failed");
      return;
    }
    firstFast(false);
    const auto t0 = Clock::now();
    if (!iso.handle("un-isolate") || !iso.isolator.UnIsolate().OK) {
      state.SkipWithError("un-isolate failed");
      return;
    }
    state.SetIterationTime(seconds(firstAttempt(true) - t0));
  }
}

void BM_NftFileIsolateToFirstDrop(benchmark::State& state) {
  const fs::path rules = gDir->path() / "isolate.nft";
  const fs::path removal = gDir->path() / "release.nft";
  std::ofstream(rules) << bw::enforce::isolationCommands({.addresses = {kFleetAddress}, .port = kFleetPort, .uid = ::geteuid()});
  std::ofstream(removal) << bw::enforce::removalCommands();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (run("nft -f " + rules.string()) != 0) {
      state.SkipWithError("nft -f failed");
      return;
    }
    state.SetIterationTime(seconds(firstFast(false) - t0));
    run("nft -f " + removal.string());
    firstAttempt(true);
  }
}

void BM_NftFileReleaseToFirstPacketThrough(benchmark::State& state) {
  const fs::path rules = gDir->path() / "isolate.nft";
  const fs::path removal = gDir->path() / "release.nft";
  for (auto _ : state) {
    run("nft -f " + rules.string());
    firstFast(false);
    const auto t0 = Clock::now();
    run("nft -f " + removal.string());
    state.SetIterationTime(seconds(firstAttempt(true) - t0));
  }
}

// ---- Kill --------------------------------------------------------------------------------

pid_t startSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until it runs sleep rather than a copy of this program.
  for (int i = 0; i < 1000; ++i) {
    char link[256] = {};
    if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1) > 0 &&
        std::string(link).ends_with("sleep")) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return pid;
}

bw::enforce::Observed observe(std::int64_t pid) {
  bw::enforce::Observed out;
  auto stat = bw::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return out;
  }
  out.Found = true;
  char link[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link);
  if (n > 0) {
    out.ExePath = std::string(bw::withoutDeletedMark(std::string_view(link, static_cast<std::size_t>(n))));
  }
  return out;
}

void BM_KillToExit(benchmark::State& state) {
  const auto actions = bw::enforce::linuxActions({.host = {},
                                                  .observe = observe,
                                                  .self = ::getpid(),
                                                  .supervisor = ::getppid(),
                                                  .protection = nullptr,
                                                  .exitWait = 5000ms,
                                                  .stateWait = 2000ms,
                                                  .blocker = nullptr});
  for (auto _ : state) {
    const pid_t pid = startSleeper();
    const auto t0 = Clock::now();
    const auto result = actions.apply("kill", pid, "sleep", std::nullopt);
    const auto t1 = Clock::now();
    ::waitpid(pid, nullptr, 0);
    if (!result.OK) {
      state.SkipWithError(result.Message.c_str());
      return;
    }
    state.SetIterationTime(seconds(t1 - t0));
  }
}

void BM_KillSyscallAndWaitpid(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = startSleeper();
    const auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(seconds(Clock::now() - t0));
  }
}

// ---- Blocks ------------------------------------------------------------------------------

// A copy of this program, started in "connect" mode: connects to the other
// host in a loop and writes the start time of the first refused attempt to
// `fd`.
pid_t startConnector(const fs::path& program, int fd, const fs::path& into = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!into.empty()) {
      std::ofstream(into / "cgroup.procs") << ::getpid();
    }
    const std::string out = std::to_string(fd);
    ::execl(program.c_str(), program.c_str(), "--connect", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether a connect to the other host is refused (reset, or denied).
bool refused() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kOtherPort);
  ::inet_pton(AF_INET, kOtherAddress, &a.sin_addr);
  int error = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      socklen_t length = sizeof error;
      error = ::poll(&p, 1, 50) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : ETIMEDOUT;
    }
  }
  // Closed with a reset, so that no TIME_WAIT piles up.
  const linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(s);
  return error == ECONNREFUSED || error == ECONNRESET || error == EPERM || error == EACCES;
}

// Connects every 100 us; writes the start time of the first refused attempt.
int connectMode(int fd) {
  std::string announce = "ready";
  ssize_t written = ::write(fd, announce.data(), announce.size());
  for (int i = 0; i < 1000000; ++i) {
    const std::int64_t at = nowNs();
    if (refused()) {
      const std::string text = std::to_string(at);
      written = ::write(fd, text.data(), text.size());
      break;
    }
    ::usleep(100);
  }
  (void)written;
  ::pause();
  return 0;
}

// A copy of this program in "window" mode: told the time of its execve,
// waits until it sits in a block's cgroup and writes how long that took.
// Writes "<ns from execve to its first look> <ns to placed>".
int windowMode(std::int64_t execAt, int fd) {
  const std::int64_t firstLook = nowNs() - execAt;
  for (int i = 0; i < 1000000; ++i) {
    auto text = bw::readFile("/proc/self/cgroup");
    if (text && text->find("bw-block-") != std::string::npos) {
      const std::string out = std::to_string(firstLook) + " " + std::to_string(nowNs() - execAt);
      ssize_t written = ::write(fd, out.data(), out.size());
      (void)written;
      return 0;
    }
  }
  return 1;
}

std::string readWord(int fd) {
  char buffer[64] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// "block-network" of a connector until its first refused connect: with a
// cgroup of the blocker's own, or (`scopes`) through systemd's transient
// scopes, the connector then starting in a unit's cgroup (`into`).
// The process pinned as the actions pin it (pidfd, then its executable).
bw::enforce::Target pinned(pid_t pid) {
  auto target = bw::enforce::pinProcess("/proc", pid);
  if (!target) {
    bw::enforce::Target none;
    none.pid = pid;
    return none;
  }
  bw::enforce::pinExecutable("/proc", *target);
  return std::move(*target);
}

void blockToFirstRefusedConnect(benchmark::State& state, const std::string& name,
                                std::shared_ptr<bw::enforce::SystemdScopes> scopes, const fs::path& into) {
  const fs::path program = gDir->path() / name;
  fs::copy_file(gSelf, program, fs::copy_options::overwrite_existing);
  int round = 0;
  for (auto _ : state) {
    bw::enforce::NetworkBlocker blocker({.record = gDir->path() / (name + "-blocks-" + std::to_string(++round)),
                                         .proc = "/proc",
                                         .cgroupMount = "/sys/fs/cgroup",
                                         .library = "libnftables.so.1",
                                         .isProtected = [](std::int64_t pid) { return pid == ::getpid(); },
                                         .interpreters = nullptr,
                                         .scopes = scopes,
                                         .placeWait = std::chrono::seconds(5)});
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      return;
    }
    const pid_t pid = startConnector(program, pipeFds[1], into);
    if (readWord(pipeFds[0]) != "ready") {
      state.SkipWithError("connector did not start");
      return;
    }
    std::this_thread::sleep_for(20ms);
    const std::int64_t t0 = nowNs();
    const auto result = blocker.block(pinned(pid));
    const std::string first = readWord(pipeFds[0]);
    if (!result.OK || first.empty()) {
      state.SkipWithError(("block failed: " + result.Message).c_str());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    state.SetIterationTime(std::max<double>(0, static_cast<double>(std::stoll(first) - t0) / 1e9));
    (void)blocker.unblock(pinned(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
}

void BM_BlockToFirstRefusedConnect(benchmark::State& state) {
  blockToFirstRefusedConnect(state, "connector", nullptr, {});
}

// The stand-in manager answers on its own thread at once and, as systemd
// does, places the processes in a job it runs after its reply, then says
// JobRemoved; the figure includes waiting for that signal and asking the
// scope's ControlGroup. systemd's own job time is not in it.
// Runs `measure(scopes, unit)` with the stand-in systemd on a private system
// bus, where `unit` is a service of its own named `unitName`.
template <class Measure>
void withStandInSystemd(benchmark::State& state, const std::string& unitName, const Measure& measure) {
  bw::testing::PrivateBus bus(bw::testing::PrivateBus::Kind::System);
  if (!bus.running()) {
    state.SkipWithError(bus.why().c_str());
    return;
  }
  bw::testing::ScopeManager manager(bus.address(), "/sys/fs/cgroup", gCgroup.filename().string());
  if (!manager.ready()) {
    state.SkipWithError("the stand-in manager did not start");
    return;
  }
  const fs::path unit = manager.addUnit(unitName, "system.slice");
  measure(std::make_shared<bw::enforce::SystemdScopes>("libsystemd.so.0", bus.address()), unit);
}

void BM_ScopeBlockToFirstRefusedConnect(benchmark::State& state) {
  withStandInSystemd(state, "connector.service", [&](auto scopes, const fs::path& unit) {
    blockToFirstRefusedConnect(state, "connector-scope", std::move(scopes), unit);
  });
}

void BM_ByHandMoveAndNftFileToFirstRefusedConnect(benchmark::State& state) {
  const fs::path program = gDir->path() / "connector-peer";
  fs::copy_file(gSelf, program, fs::copy_options::overwrite_existing);
  const std::string own = bw::enforce::parseCgroupV2(bw::readFile("/proc/self/cgroup").value_or("")).value_or("");
  const std::string cg = own + "/bw-block-peer";
  ::mkdir(("/sys/fs/cgroup/" + cg).c_str(), 0755);
  const fs::path rules = gDir->path() / "block.nft";
  bw::enforce::BlockedProgram b{.Path = program.string(), .Device = 0, .Inode = 0, .Interpreter = false, .Cgroup = cg,
                                .Scopes = {}, .Origins = {}};
  std::ofstream(rules) << bw::enforce::blockCommands({b});
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      return;
    }
    const pid_t pid = startConnector(program, pipeFds[1]);
    if (readWord(pipeFds[0]) != "ready") {
      state.SkipWithError("connector did not start");
      return;
    }
    std::this_thread::sleep_for(20ms);
    const std::int64_t t0 = nowNs();
    std::ofstream("/sys/fs/cgroup/" + cg + "/cgroup.procs") << pid;
    run("nft -f " + rules.string());
    const std::string first = readWord(pipeFds[0]);
    if (first.empty() || std::stoll(first) < t0) {
      state.SkipWithError(("no refusal after the block by hand: " + first).c_str());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    state.SetIterationTime(static_cast<double>(std::stoll(first) - t0) / 1e9);
    run("nft delete table inet brackenwatch_block");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  ::rmdir(("/sys/fs/cgroup/" + cg).c_str());
}

// From execve of a later process of a blocked program until it sits in the
// block's cgroup: one of the blocker's own, or (`scopes`) a transient scope
// the process is added to with AttachProcessesToUnit.
void execWindowOfALaterProcess(benchmark::State& state, const std::string& name,
                               std::shared_ptr<bw::enforce::SystemdScopes> scopes, const fs::path& into) {
  const fs::path program = gDir->path() / name;
  fs::copy_file(gSelf, program, fs::copy_options::overwrite_existing);
  bw::enforce::NetworkBlocker blocker({.record = gDir->path() / (name + "-blocks-window"),
                                       .proc = "/proc",
                                       .cgroupMount = "/sys/fs/cgroup",
                                       .library = "libnftables.so.1",
                                       .isProtected = [](std::int64_t pid) { return pid == ::getpid(); },
                                       .interpreters = nullptr,
                                       .scopes = std::move(scopes),
                                       .placeWait = std::chrono::seconds(5)});
  // One running process of the program to block it by.
  int holdPipe[2];
  if (::pipe(holdPipe) != 0) {
    return;
  }
  const pid_t holder = startConnector(program, holdPipe[1], into);
  readWord(holdPipe[0]);
  if (!blocker.block(pinned(holder)).OK) {
    state.SkipWithError("block failed");
    return;
  }
  double firstLookMs = 0;
  double placedBeforeMain = 0;
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string at = std::to_string(nowNs());
      const std::string out = std::to_string(pipeFds[1]);
      ::execl(program.c_str(), program.c_str(), "--window", at.c_str(), out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string took = readWord(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (took.empty()) {
      state.SkipWithError("the later process was not placed");
      break;
    }
    const std::size_t blank = took.find(' ');
    const double look = static_cast<double>(std::stoll(took.substr(0, blank))) / 1e6;
    const double placed = static_cast<double>(std::stoll(took.substr(blank + 1))) / 1e6;
    firstLookMs += look;
    // Placed before the process could run a line of its own: the window is
    // within its start-up.
    placedBeforeMain += placed <= look + 0.05 ? 1 : 0;
    state.SetIterationTime(placed / 1e3);
  }
  state.counters["first_look_ms"] = firstLookMs / static_cast<double>(state.iterations());
  state.counters["placed_before_main"] = placedBeforeMain;
  (void)blocker.unblock(pinned(holder));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

void BM_ExecWindowOfALaterProcess(benchmark::State& state) { execWindowOfALaterProcess(state, "later", nullptr, {}); }

void BM_ScopeExecWindowOfALaterProcess(benchmark::State& state) {
  withStandInSystemd(state, "later.service", [&](auto scopes, const fs::path& unit) {
    execWindowOfALaterProcess(state, "later-scope", std::move(scopes), unit);
  });
}

BENCHMARK(BM_SignedIsolateToFirstDrop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NftFileIsolateToFirstDrop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedUnIsolateToFirstPacketThrough)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NftFileReleaseToFirstPacketThrough)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillToExit)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KillSyscallAndWaitpid)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockToFirstRefusedConnect)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeBlockToFirstRefusedConnect)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByHandMoveAndNftFileToFirstRefusedConnect)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecWindowOfALaterProcess)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScopeExecWindowOfALaterProcess)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// The host's cgroup v2 mount point, or "".
std::string cgroupMount() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest;
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    if (type == "cgroup2") {
      return point;
    }
  }
  return {};
}

// This process in a cgroup of its own below the host's hierarchy, in a mount
// namespace of its own where cgroup v2 sits at /sys/fs/cgroup (as nftables
// wants it), and in the "agent" network namespace.
bool enter() {
  const std::string mount = cgroupMount();
  if (mount.empty()) {
    std::fprintf(stderr, "no cgroup v2 hierarchy\n");
    return false;
  }
  gCgroup = fs::path(mount) / ("bwbench-" + std::to_string(::getpid()));
  if (::mkdir(gCgroup.c_str(), 0755) != 0) {
    return false;
  }
  std::ofstream(gCgroup / "cgroup.procs") << ::getpid();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
    std::perror("mount namespace");
    return false;
  }
  gCgroup = fs::path("/sys/fs/cgroup") / gCgroup.filename();
  const int fd = ::open(("/run/netns/" + gNet->agent()).c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--connect") {
    return connectMode(std::atoi(argv[2]));
  }
  if (argc == 4 && std::string(argv[1]) == "--window") {
    return windowMode(std::atoll(argv[2]), std::atoi(argv[3]));
  }
  gSelf = fs::read_symlink("/proc/self/exe");
  gNet = std::make_unique<bw::testing::NetnsPair>();
  if (!gNet->ready()) {
    std::fprintf(stderr, "skipped: %s\n", gNet->why().c_str());
    return 0;
  }
  gDir = std::make_unique<bw::testing::TempDir>();
  // Still one thread: the mount namespace can only be left alone then.
  const bool entered = enter();
  if (entered) {
    gPeer = std::make_unique<bw::testing::EchoPeer>(gNet->peer(), std::vector<int>{kFleetPort, kOtherPort});
  }
  for (int i = 0; entered && i < 100 && !bw::testing::reachable(kOtherAddress, kOtherPort); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (entered) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  gPeer.reset();
  gDir.reset();
  gNet.reset();
  // Out of this run's cgroup, then remove it with what is left below it,
  // deepest first.
  if (!gCgroup.empty()) {
    std::ofstream(gCgroup.parent_path() / "cgroup.procs") << ::getpid();
    std::vector<fs::path> folders;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(gCgroup, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->is_directory()) {
        folders.push_back(it->path());
      }
    }
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.string() > b.string(); });
    for (const auto& folder : folders) {
      ::rmdir(folder.c_str());
    }
    ::rmdir(gCgroup.c_str());
  }
  return entered ? 0 : 1;
}
