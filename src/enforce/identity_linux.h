#pragma once
// Who a process is, for native response, decided by what it cannot choose:
// the process pinned by a pidfd, the device and inode of the executable it
// runs (opened, not named), the owner of that file, and the unit systemd
// reports for it. Never by its command name, a file name or a cgroup name.
//
//   ProtectedSet set({.host = host, .self = ::getpid(), .supervisor = ::getppid()});
//   auto target = pinProcess(host.proc, pid);   // the pidfd first
//   pinExecutable(host.proc, *target);          // then the executable it runs
//   if (set.protects(*target)) { ...refuse... }

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"

namespace bw::enforce {

// Where the readers find /proc and the file system ("/" and "/proc" on a live
// host; a fixture folder in tests).
struct HostPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path root = "/";
};

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};
std::optional<FileId> fileIdOf(int fd);

// A process pinned for an action: its pidfd, and the executable it ran when
// it was pinned, opened (a kernel thread, or a process that has exited, has
// none).
struct Target {
  std::int64_t pid = 0;
  UniqueFd pidfd;
  UniqueFd exe;
  std::optional<FileId> exeId;
  std::string exeLink;  // the text of /proc/PID/exe, the kernel's " (deleted)" mark included
};

// Whether the process a pidfd refers to is still running (a pidfd becomes
// readable when its process exits).
bool alive(int pidfd);
// pidfd_open(pid): the target, or the errno of the refusal.
std::expected<Target, int> pinProcess(const std::filesystem::path& proc, std::int64_t pid);
// Opens the executable of the pinned process and reads its link; kept only
// when the pidfd shows the process still running afterwards, so the file is
// the one of the pinned process and not of a process that took its pid.
void pinExecutable(const std::filesystem::path& proc, Target& target);

// Root-owned regular files in root-owned folders of the packaged system
// (below `root`), whose names a rule accepts, by device and inode. Read once,
// and again whenever one of the folders changes (a package installed or
// upgraded); identities once seen are kept, so a daemon or interpreter still
// running an upgraded file's old inode is still known.
class PackagedFiles {
 public:
  PackagedFiles(std::filesystem::path root, std::vector<std::string> folders,
                std::function<bool(std::string_view name)> named);
  [[nodiscard]] bool contains(const FileId& id) const;

 private:
  struct Folder {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed = -1;  // mtime in nanoseconds; -1: not there
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  std::vector<Folder> look() const;
  void read(const std::vector<Folder>& now) const;

  std::filesystem::path root_;
  std::vector<std::string> folders_;
  std::function<bool(std::string_view)> named_;
  mutable std::mutex mutex_;
  mutable std::vector<Folder> seen_;
  mutable std::set<FileId> ids_;
};

// A file that only root can have written: a regular file owned by root and
// writable by nobody else.
bool rootOwned(int fd);

// sh, bash, dash, python3, perl, ruby, node, java, ... with a trailing version
// ("python3.11") allowed: the names of interpreters among packaged files.
bool isInterpreterName(std::string_view fileName);
// The core daemons' names among packaged files (systemd, its journal, the
// login and udev daemons, the message bus, the SSH daemon).
bool isCoreDaemonName(std::string_view fileName);
// The core daemons' units, as systemd reports them.
bool isCoreDaemonUnit(std::string_view unit);

// The shells and interpreters of this host: root-owned files at the packaged
// folders whose names are interpreters' names.
std::shared_ptr<const PackagedFiles> packagedInterpreters(const std::filesystem::path& root);
// The core daemons' executables of this host, likewise.
std::shared_ptr<const PackagedFiles> packagedDaemons(const std::filesystem::path& root);

// The unit systemd reports for a process (GetUnitByPID and the unit's Id):
// set only where systemd manages the host.
using UnitOf = std::function<std::optional<std::string>(std::int64_t pid)>;
// Over the system bus (or `address`), libsystemd opened on first use; one
// call at a time.
UnitOf systemdUnitOf(std::string address = {});

struct ProtectionOptions {
  HostPaths host;
  std::int64_t self = 0;        // the agent's pid
  std::int64_t supervisor = 0;  // the process that started the agent
  UnitOf unitOf;                // none where systemd does not manage the host
  // Default: packagedDaemons(host.root).
  std::shared_ptr<const PackagedFiles> daemons;
};

// The Linux protected set, beside the fixed names that stay protected: pid 1,
// every kernel thread, the agent (its pid, and any process running its own
// executable, by device and inode), its supervisor while it lives, the core
// daemons by the identity of their packaged executables and, where systemd
// runs, by the unit systemd reports for them.
class ProtectedSet {
 public:
  explicit ProtectedSet(ProtectionOptions options);
  // Whether the pinned process is never acted on.
  [[nodiscard]] bool protects(const Target& target) const;
  // The same for a pid, pinned here; a process that cannot be pinned is not
  // protected by this test (there is nothing to act on).
  [[nodiscard]] bool protects(std::int64_t pid) const;
  // Whether the pinned process's executable is never blocked: the agent's
  // own, that of pid 1 or of the supervisor, or a core daemon's.
  [[nodiscard]] bool protectsExecutable(const Target& target) const;
  [[nodiscard]] const HostPaths& host() const { return o_.host; }

 private:
  [[nodiscard]] std::optional<FileId> executableOf(std::int64_t pid, int pidfd) const;

  ProtectionOptions o_;
  std::optional<FileId> own_;  // the agent's executable
  UniqueFd supervisor_;        // pidfd of the supervisor, opened at start
};

}  // namespace bw::enforce
