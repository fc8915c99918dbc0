// Who a process is (see identity_linux.h).
#include "enforce/identity_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "enforce/enforce_linux.h"
#include "sdbus/sdbus.h"

namespace bw::enforce {
namespace {

// The kernel's flag for its own threads.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
// Both pid 2 itself and any task whose parent is this pid count as kernel threads in protects.
constexpr std::int64_t kKernelThreadParent = 2;  // kthreadd

// Sorted for binary search; compared after a trailing version is removed.
constexpr std::array<std::string_view, 27> kInterpreters = [] {
  // Every entry is lowercase with no trailing digits or dots, because isInterpreterName compares
  // only after lowering and stripping those; the lambda sorts the array at compile time so
  // std::binary_search holds.
  std::array<std::string_view, 27> names{
      "ash",  "bash", "bun",     "busybox", "csh",    "dash",   "deno",   "fish",   "java",
      "ksh",  "lua",  "luajit",  "mksh",    "node",   "nodejs", "perl",   "php",    "pwsh",
      "python", "r",  "rscript", "ruby",    "sh",     "tclsh",  "tcsh",   "wish",   "zsh",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

// Compared exactly as the file name reads, with no lowering or version stripping, so "sshd"
// matches but "SSHD" or "sshd2" does not.
constexpr std::array<std::string_view, 9> kCoreDaemons = [] {
  std::array<std::string_view, 9> names{
      "systemd",     "systemd-journald", "systemd-logind", "systemd-udevd", "udevd",
      "dbus-daemon", "dbus-broker",      "dbus-broker-launch", "sshd",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

// Unit ids as systemd's Id property gives them, compared exactly; sorted for the same binary
// search.
constexpr std::array<std::string_view, 8> kCoreUnits = [] {
  std::array<std::string_view, 8> names{
      "init.scope",   "systemd-journald.service", "systemd-logind.service", "systemd-udevd.service",
      "dbus.service", "dbus-broker.service",      "ssh.service",            "sshd.service",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

// Where packages put programs. /usr/local and /opt are left out: what is
// there was not put there by the package manager.
const std::vector<std::string>& packagedFolders() {
  // Relative paths: PackagedFiles joins each one below its root, so a fixture root is searched in
  // its own usr/bin; static because a reference is returned.
  static const std::vector<std::string> folders{"usr/bin", "bin", "usr/sbin", "sbin", "usr/lib/systemd",
                                                "lib/systemd"};
  return folders;
}

std::filesystem::path procFile(const std::filesystem::path& proc, std::int64_t pid, const char* file) {
  return proc / std::to_string(pid) / file;
}

// The owner may write, group and others may not: a root-owned file with mode 0644 passes, mode
// 0664 or an owner other than uid 0 fails.
bool onlyRootWrites(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// pidfd_open with no flags; -1 with errno set on refusal, which pinProcess reads right after.
int openPidfd(std::int64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)); }

}  // namespace

// Identity of an open descriptor by device and inode, so a rename or a new file at the same path
// cannot change it; nullopt for a negative fd or a failed fstat.
std::optional<FileId> fileIdOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Zero-timeout poll: 0 means no event yet, so the process still runs; a readable pidfd (exited), a
// poll error or a negative pidfd all give false.
bool alive(int pidfd) {
  pollfd pfd{.fd = pidfd, .events = POLLIN, .revents = 0};
  return pidfd >= 0 && ::poll(&pfd, 1, 0) == 0;
}

// errno is taken before anything else can overwrite it; the exe fields stay empty until
// pinExecutable fills them.
std::expected<Target, int> pinProcess(const std::filesystem::path& /*proc*/, std::int64_t pid) {
  Target target;
  target.pid = pid;
  target.pidfd = UniqueFd(openPidfd(pid));
  if (target.pidfd.get() < 0) {
    return std::unexpected(errno);
  }
  return target;
}

// Order matters: open and readlink first, the liveness check last. If the process had exited
// before the reads, its pid could already name another process, so what was read is dropped and
// the target keeps no executable.
void pinExecutable(const std::filesystem::path& proc, Target& target) {
  const auto link = procFile(proc, target.pid, "exe");
  UniqueFd exe(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // Read while the pinned process ran: the pid was still its own.
  if (!alive(target.pidfd.get())) {
    return;
  }
  target.exeId = fileIdOf(exe.get());
  target.exe = std::move(exe);
  // readlink does not terminate the text, so n is its length; a failure (n of -1) or an empty link
  // leaves exeLink empty.
  target.exeLink = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Judged on the open descriptor rather than a path, so it is the very file the process runs;
// directories and other non-regular files fail.
bool rootOwned(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && onlyRootWrites(st);
}

// Lowers the name, then strips trailing digits and dots: "Python3.11" becomes "python", "bash5"
// becomes "bash", and "3.11" becomes empty and matches nothing.
bool isInterpreterName(std::string_view fileName) {
  std::string name = lowerAscii(fileName);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) {
    name.pop_back();
  }
  return std::binary_search(kInterpreters.begin(), kInterpreters.end(), std::string_view(name));
}

bool isCoreDaemonName(std::string_view fileName) {
  return std::binary_search(kCoreDaemons.begin(), kCoreDaemons.end(), fileName);
}

bool isCoreDaemonUnit(std::string_view unit) { return std::binary_search(kCoreUnits.begin(), kCoreUnits.end(), unit); }

// ---- Packaged files ----------------------------------------------------------------

PackagedFiles::PackagedFiles(std::filesystem::path root, std::vector<std::string> folders,
                             std::function<bool(std::string_view name)> named)
    : root_(std::move(root)), folders_(std::move(folders)), named_(std::move(named)) {
  // Read once now, at start; again only when a folder changes.
  seen_ = look();
  // Filled at construction so the first contains already has identities, with seen_ as the
  // snapshot later calls compare against.
  read(seen_);
}

// One Folder per configured folder, in the same order, so read can index both by i; one that
// cannot be stat'ed keeps changed at -1. Device, inode and modification time together show a
// folder replaced or its entries changed.
std::vector<PackagedFiles::Folder> PackagedFiles::look() const {
  std::vector<Folder> out;
  out.reserve(folders_.size());
  for (const auto& folder : folders_) {
    struct stat st {};
    Folder f;
    if (::stat((root_ / folder).c_str(), &st) == 0) {
      f = Folder{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    out.push_back(f);
  }
  return out;
}

// ids_ is only added to, never cleared, so identities of replaced files stay known; the caps bound
// the work per folder (200000 entries) and the whole set (4096 ids), after which reads add
// nothing.
void PackagedFiles::read(const std::vector<Folder>& now) const {
  constexpr std::size_t kMostEntries = 200000;
  constexpr std::size_t kMostIds = 4096;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (now[i].changed < 0) {
      continue;
    }
    const UniqueFd dirFd(::open((root_ / folders_[i]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder {};
    // A folder someone else may write to could hold anyone's file.
    if (dirFd.get() < 0 || ::fstat(dirFd.get(), &folder) != 0 || !onlyRootWrites(folder)) {
      continue;
    }
    // fdopendir owns the duplicate, so closedir leaves dirFd open for the fstatat calls below.
    DIR* dir = ::fdopendir(::dup(dirFd.get()));
    if (dir == nullptr) {
      continue;
    }
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (++entries > kMostEntries || ids_.size() >= kMostIds) {
        break;
      }
      // The rule judges the entry's own name, a link's name where it is one, not the name of the
      // file it points to.
      if (!named_(entry->d_name)) {
        continue;
      }
      // Links followed (python3 -> python3.11, the alternatives' java): the
      // file they end at is what runs.
      struct stat st {};
      if (::fstatat(dirFd.get(), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) && onlyRootWrites(st)) {
        ids_.insert(FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
      }
    }
    ::closedir(dir);
  }
}

// Every call stats each folder under the lock; only a difference from the last snapshot triggers a
// re-read, after which the new snapshot is kept.
bool PackagedFiles::contains(const FileId& id) const {
  std::lock_guard lock(mutex_);
  auto now = look();
  if (now != seen_) {
    read(now);
    seen_ = std::move(now);
  }
  return ids_.contains(id);
}

std::shared_ptr<const PackagedFiles> packagedInterpreters(const std::filesystem::path& root) {
  return std::make_shared<const PackagedFiles>(root, packagedFolders(), isInterpreterName);
}

std::shared_ptr<const PackagedFiles> packagedDaemons(const std::filesystem::path& root) {
  return std::make_shared<const PackagedFiles>(root, packagedFolders(), isCoreDaemonName);
}

// ---- systemd's units ------------------------------------------------------------------

namespace {

// Holds one lazily opened libsystemd and a reconnecting bus; the mutex runs lookups one at a time.
// The bus factory reads loaded_ when it connects, which is why unitOf loads the library before
// asking for the bus.
class SystemdUnits {
 public:
  explicit SystemdUnits(std::string address)
      : address_(std::move(address)),
        bus_([this] { return address_.empty() ? sdbus::Bus::system(loaded_) : sdbus::Bus::at(loaded_, address_); }) {}

  std::optional<std::string> unitOf(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      // A failed load leaves loaded_ empty, so the next call tries again.
      auto opened = sdbus::Library::open(sdbus::kLibrary);
      if (!opened) {
        return std::nullopt;
      }
      loaded_ = std::move(*opened);
    }
    auto b = bus_.get();
    if (!b) {
      return std::nullopt;
    }
    // Two round trips: GetUnitByPID gives the unit's object path, then Properties.Get reads that
    // object's Id; any failed step gives nullopt.
    auto call = (*b)->methodCall(
        {"org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "GetUnitByPID"});
    if (!call || !call->append("u", static_cast<std::uint32_t>(pid))) {
      return std::nullopt;
    }
    auto reply = (*b)->call(*call);
    const char* object = nullptr;
    if (!reply) {
      return std::nullopt;
    }
    if (auto r = reply->read("o", &object); !r || !*r || object == nullptr) {
      return std::nullopt;
    }
    auto get = (*b)->methodCall({"org.freedesktop.systemd1", object, "org.freedesktop.DBus.Properties", "Get"});
    if (!get || !get->append("ss", "org.freedesktop.systemd1.Unit", "Id")) {
      return std::nullopt;
    }
    auto id = (*b)->call(*get);
    const char* name = nullptr;
    if (!id || !id->readVariant("s", &name) || name == nullptr) {
      return std::nullopt;
    }
    return std::string(name);
  }

 private:
  std::mutex mutex_;
  std::string address_;
  sdbus::LibraryPtr loaded_;
  sdbus::Reconnecting bus_;
};

}  // namespace

// The shared_ptr lets every copy of the returned function share one connection and one lock.
UnitOf systemdUnitOf(std::string address) {
  auto units = std::make_shared<SystemdUnits>(std::move(address));
  return [units](std::int64_t pid) { return units->unitOf(pid); };
}

// ---- The protected set ------------------------------------------------------------------

ProtectedSet::ProtectedSet(ProtectionOptions options) : o_(std::move(options)) {
  if (!o_.daemons) {
    o_.daemons = packagedDaemons(o_.host.root);
  }
  if (o_.self > 0) {
    // The agent's own executable is identified once, at construction, through its /proc exe link.
    const UniqueFd exe(::open(procFile(o_.host.proc, o_.self, "exe").c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    own_ = fileIdOf(exe.get());
  }
  if (o_.supervisor > 0) {
    // Opened once, so later liveness checks follow the very process that started the agent; if
    // this fails the descriptor is negative, alive reports false, and the supervisor is not
    // protected by pid.
    supervisor_ = UniqueFd(openPidfd(o_.supervisor));
  }
}

// Opens before checking liveness, as pinExecutable does: an identity read from a pid that exited
// meanwhile is discarded.
std::optional<FileId> ProtectedSet::executableOf(std::int64_t pid, int pidfd) const {
  const UniqueFd exe(::open(procFile(o_.host.proc, pid, "exe").c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  auto id = fileIdOf(exe.get());
  return alive(pidfd) ? id : std::nullopt;
}

// Checks run in order: fixed pids, the live supervisor, kernel threads by stat flags or parent,
// the executable's identity, then systemd's unit. A kernel-thread match returns the pidfd's
// liveness directly; an unreadable stat falls through to the later checks.
bool ProtectedSet::protects(const Target& t) const {
  if (t.pid == 1 || t.pid == o_.self || t.pid == kKernelThreadParent) {
    return true;
  }
  // The supervisor only while it lives: its pid may be another's later.
  if (t.pid == o_.supervisor && alive(supervisor_.get())) {
    return true;
  }
  if (auto text = readFile(procFile(o_.host.proc, t.pid, "stat"))) {
    if (const auto state = parseTaskState(*text);
        state && ((state->Flags & kKernelThreadFlag) != 0 || state->ParentPID == kKernelThreadParent)) {
      return alive(t.pidfd.get());
    }
  }
  if (t.exeId) {
    if (own_ && *t.exeId == *own_) {
      return true;
    }
    // A daemon counts only if the file the process runs is root-owned and matches a packaged
    // daemon's device and inode.
    if (rootOwned(t.exe.get()) && o_.daemons->contains(*t.exeId)) {
      return true;
    }
  }
  if (o_.unitOf) {
    const auto unit = o_.unitOf(t.pid);
    // Asked by pid: the answer counts only if the pid was still the pinned
    // process's afterwards.
    return unit && isCoreDaemonUnit(*unit) && alive(t.pidfd.get());
  }
  return false;
}

// Pins here and reads the executable too, so every check of the Target overload applies.
bool ProtectedSet::protects(std::int64_t pid) const {
  auto target = pinProcess(o_.host.proc, pid);
  if (!target) {
    return false;
  }
  pinExecutable(o_.host.proc, *target);
  return protects(*target);
}

bool ProtectedSet::protectsExecutable(const Target& t) const {
  if (!t.exeId) {
    return false;
  }
  if (own_ && *t.exeId == *own_) {
    return true;
  }
  if (rootOwned(t.exe.get()) && o_.daemons->contains(*t.exeId)) {
    return true;
  }
  // pid 1 cannot be another process; the supervisor is checked alive.
  if (auto init = pinProcess(o_.host.proc, 1)) {
    // pid 1 is pinned afresh each call; executableOf yields nullopt unless pid 1 still lives, and
    // nullopt never equals the target's identity, which is set here.
    if (executableOf(1, init->pidfd.get()) == t.exeId) {
      return true;
    }
  }
  return o_.supervisor > 0 && executableOf(o_.supervisor, supervisor_.get()) == t.exeId;
}

}  // namespace bw::enforce
