// This platform's side of the swap: starting the applier, replacing the
// installed executable and restarting the agent.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "updater/internal/steps.h"
#include "updater/updater.h"

extern char** environ;

namespace bw::updater {
namespace {

constexpr const char* kServiceUnit = "brackenwatch-agent";

// Starts `argv` in a session of its own with its standard streams on
// /dev/null and no other descriptor of this process (a listening socket
// handed down would keep the agent's port taken after it stops). A program
// name without "/" is looked up in PATH.
bw::Result<pid_t> startDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    return failf("start {}: {}", argv[0], errnoText(err));
  }
  return pid;
}

void waitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bw::Result<void> spawnApplier(const std::filesystem::path& executable, const std::string& target,
                              const std::string& mode, const std::filesystem::path& /*folder*/) {
  auto pid = startDetached({executable.string(), "apply-update", "--target", target, "--mode", mode});
  if (!pid) {
    return std::unexpected(pid.error());
  }
  // Nobody waits for the applier's outcome; reap it so that a long-running
  // agent keeps no zombie.
  std::thread([child = *pid] { waitFor(child); }).detach();
  return {};
}

bw::Result<std::string> selfExecutable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    return failf("locate own executable: {}", error.message());
  }
  // The file was replaced since this process started from it.
  return std::string(withoutDeletedMark(path));
}

bw::Result<void> replaceExecutable(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code error;
  std::filesystem::path file = std::filesystem::canonical(target, error);
  if (error) {
    file = target;  // not there yet
  }
  mode_t mode = 0755;
  if (struct stat st {}; ::stat(file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  return writeFileAtomic(file, bytes, mode);
}

RestartCommand restartCommand(const std::string& target, const std::string& mode) {
  if (mode == "service") {
    return {{"systemctl", "restart", kServiceUnit}, true};
  }
  std::error_code error;
  const auto absolute = std::filesystem::absolute(target, error);
  return {{error ? target : absolute.string(), "tray"}, false};
}

std::optional<pid_t> replacedAgent(const std::filesystem::path& target) {
  const pid_t parent = ::getppid();
  if (parent <= 1) {
    return std::nullopt;
  }
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", error).string();
  if (error) {
    return std::nullopt;
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }
  const auto file = std::filesystem::weakly_canonical(target, error);
  if (error || exe != file.string()) {
    return std::nullopt;
  }
  return parent;
}

bool waitForParentExit(pid_t parent, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::getppid() == parent) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bw::Result<void> RunApplier(const std::string& target, const std::string& mode) {
  // Asked before the swap: the agent that started this applier stops once
  // it sees its executable replaced, and its port must be free before the
  // new agent starts. The service manager orders that itself.
  const auto agent = mode == "service" ? std::nullopt : replacedAgent(target);
  auto self = readFile("/proc/self/exe");
  if (!self) {
    return std::unexpected(self.error());
  }
  if (auto replaced = replaceExecutable(target, *self); !replaced) {
    return replaced;
  }
  if (agent) {
    (void)waitForParentExit(*agent, kAgentExitWait);  // a late agent keeps its port; the new one says so
  }
  const RestartCommand restart = restartCommand(target, mode);
  auto pid = startDetached(restart.argv);
  if (!restart.wait) {
    return pid ? bw::Result<void>() : std::unexpected(pid.error());
  }
  if (pid) {
    waitFor(*pid);  // its outcome does not change the applier's
  }
  return {};
}

}  // namespace bw::updater
