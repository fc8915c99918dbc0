#pragma once
// Cutting a program off the network (everything but loopback), with Linux's
// own facilities, for "block-network" and "unblock-network" when native
// response is switched on.
//
// The processes are placed in a cgroup of their own: below the agent's
// cgroup, or, where systemd manages the cgroups, a transient scope that
// systemd makes for them (scope_linux.h). One nftables table of the agent's,
// "inet brackenwatch_block", rejects their traffic by `socket cgroupv2`. Their sockets that were open
// before are closed (sock_diag SOCK_DESTROY, as `ss -K` does). For an
// ordinary program every process of its executable is placed, and processes
// started from it later are caught by a fanotify exec notification (which
// never holds up a program's start) and placed as soon as it arrives. For a
// shell or an interpreter only the target and its descendants are placed.
// The blocks are kept in a record of their own (path, device, inode, pids;
// 0600 in the data folder), re-applied at start.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "enforce/enforce.h"
#include "enforce/identity_linux.h"

namespace bw::enforce {

inline constexpr std::string_view kBlockTable = "brackenwatch_block";

class SystemdScopes;
struct UnitPlace;

// A transient scope of systemd's that holds the processes of a block that
// came from one unit.
struct BlockScope {
  // The unit they came from; the scope is part of it, so that stopping it
  // stops them. Empty in a record of an earlier version, which had one
  // scope per block.
  std::string Unit;
  std::string Name;    // "bw-block-....scope"
  std::string Cgroup;  // as systemd reports it, below the cgroup v2 mount
  friend bool operator==(const BlockScope&, const BlockScope&) = default;
};

// One blocked executable.
struct BlockedProgram {
  // As /proc/PID/exe named it, the kernel's " (deleted)" mark included: for
  // people; the file is found by its device and inode, never by this name.
  std::string Path;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  // A shell or an interpreter: only the target's tree is blocked.
  bool Interpreter = false;
  // The block's cgroup of the agent's own, below the cgroup v2 mount
  // without a leading "/"; empty where systemd places the processes.
  std::string Cgroup;
  // Where systemd places them: one scope per unit they came from.
  std::vector<BlockScope> Scopes;
  // The processes placed, each with the cgroup it came from.
  std::map<std::int64_t, std::string> Origins;
  friend bool operator==(const BlockedProgram&, const BlockedProgram&) = default;
};

// The cgroups that hold a block's processes.
std::vector<std::string> cgroupsOf(const BlockedProgram& block);

std::string encodeBlocks(const std::vector<BlockedProgram>& blocks);
bw::Result<std::vector<BlockedProgram>> decodeBlocks(std::string_view text);
// The nftables transaction that replaces the block table (or removes it when
// there are no blocks).
std::string blockCommands(const std::vector<BlockedProgram>& blocks);
// "0::/path" of /proc/<pid>/cgroup: the path, without the leading "/";
// nothing without a cgroup v2 line.
std::optional<std::string> parseCgroupV2(std::string_view text);

// The inodes of the sockets process `pid` holds ("socket:[N]" links).
std::set<std::uint64_t> socketInodes(const std::filesystem::path& proc, std::int64_t pid);
// Closes the TCP, UDP and raw sockets (IPv4 and IPv6) with those inodes,
// as far as the kernel's sock_diag can destroy each kind (raw ones need its
// raw handler): the inodes closed.
bw::Result<std::set<std::uint64_t>> destroySockets(const std::set<std::uint64_t>& inodes);
// The inodes of a /proc/PID/net table ("raw", "icmp6", ...).
std::set<std::uint64_t> parseProcNetInodes(std::string_view table);

// The sockets a process made before it was placed keep the cgroup they were
// made in, so no rule matches them: they are closed (destroySockets). What
// stays open is counted.
struct SocketSweep {
  int closed = 0;
  // Raw sockets (packet sockets among them): sock_diag's destroy (where
  // the kernel has it) hands them an error and leaves them open.
  int raw = 0;
  // Ping (ICMP datagram) sockets: sock_diag has no way to reach them.
  int ping = 0;
  std::string error;
};
SocketSweep closeSockets(const std::filesystem::path& proc, std::int64_t pid);

struct BlockerOptions {
  std::filesystem::path record;  // the record file
  std::filesystem::path proc = "/proc";
  // Where cgroup v2 is mounted; nftables resolves `socket cgroupv2` paths
  // below /sys/fs/cgroup, so blocks need it there.
  std::filesystem::path cgroupMount = "/sys/fs/cgroup";
  std::string library = "libnftables.so.1";
  // Processes never placed (the protected set, each pinned by a pidfd).
  std::function<bool(std::int64_t pid)> isProtected;
  // The host's shells and interpreters (packagedInterpreters): for those
  // only the target's tree is blocked. None: every program is ordinary.
  std::shared_ptr<const PackagedFiles> interpreters;
  // Set where systemd manages the cgroups: the processes are placed by
  // systemd, in transient scopes.
  std::shared_ptr<SystemdScopes> scopes;
  // How long a placement by systemd is waited for.
  std::chrono::milliseconds placeWait{5000};
};

class Nftables;

class NetworkBlocker {
 public:
  explicit NetworkBlocker(BlockerOptions options);
  ~NetworkBlocker();
  NetworkBlocker(const NetworkBlocker&) = delete;
  NetworkBlocker& operator=(const NetworkBlocker&) = delete;

  // The target has been pinned and checked (identity, protection) by the
  // caller; the block is of the executable it opened for the check.
  Result block(const Target& target);
  Result unblock(const Target& target);
  // At start: the recorded blocks applied again.
  void reapply();
  // The recorded blocks, as they stand.
  [[nodiscard]] std::vector<BlockedProgram> blocks() const;

 private:
  bw::Result<void> apply();  // with mutex_ held: table, marks and record
  bw::Result<void> persist() const;
  bw::Result<std::shared_ptr<Nftables>> library();
  // The table for the blocks whose cgroup exists (a scope goes with its
  // last process).
  bw::Result<void> loadTable();
  // How a process to place was found: running the blocked program, or
  // caught while it execs it (its old image, a service manager's child say,
  // may still show a protected name; the program it becomes was checked when
  // the block was made).
  enum class Found { Running, AtExec };
  // Moves `pid` into the block's cgroup and closes its sockets; true when
  // it is there.
  bool place(BlockedProgram& block, std::int64_t pid, Found found = Found::Running);
  // Moves `pids` into the block's cgroup (a new scope joins block.Scopes):
  // those moved. Sockets are left to the caller, who loads the table first.
  std::vector<std::int64_t> move(BlockedProgram& block, const std::vector<std::int64_t>& pids,
                                 Found found = Found::Running);
  std::vector<std::int64_t> moveIntoScope(BlockedProgram& block, const std::vector<std::int64_t>& pids, Found found);
  // Those of `pids` that came from `unit` (where `place` says), into its
  // scope.
  std::vector<std::int64_t> moveIntoUnitScope(BlockedProgram& block, const UnitPlace& place,
                                              const std::vector<std::int64_t>& pids,
                                              const std::map<std::int64_t, std::string>& origins);
  // Whether a process found this way is left alone.
  bool leftAlone(std::int64_t pid, Found found) const;
  // Sends the processes in the block's cgroups back where they came from
  // (placement_linux.h: homesOf).
  void release(const BlockedProgram& block);
  std::string cgroupOf(std::int64_t pid) const;
  // An open descriptor of a block's executable to mark, found by identity:
  // the one the block was made with, else a running process's executable,
  // else the recorded path when it still names that same file.
  int markable(const BlockedProgram& block);
  void watch();
  // A process caught while it execs `fd`, pinned by the event's pidfd.
  void caught(int fd, std::int64_t pid, int pidfd);

  BlockerOptions o_;
  std::string own_;  // the agent's cgroup, below the mount
  std::string lastError_;  // why the last placement failed
  mutable std::mutex mutex_;
  std::vector<BlockedProgram> blocks_;
  std::shared_ptr<Nftables> nft_;
  // The blocked executables, open: each is marked by its inode, whatever
  // its name now is (renamed, deleted while running, or any name at all).
  std::map<FileId, UniqueFd> executables_;
  int fanotify_ = -1;
  // Set while `apply` replaces the watcher (holding mutex_), so that a
  // watcher waiting for mutex_ gives up instead of being joined forever, and
  // one that had not started yet ends at once.
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace bw::enforce
