#pragma once
// Where a network block may put processes, and where they go when it is
// lifted: rules about cgroups' owners, kept apart from the moving itself so
// that they can be checked on their own.
//
// A cgroup's owner can move the processes in it (and in every cgroup below
// it) anywhere else it owns: the kernel lets whoever may write the
// cgroup.procs of the common ancestor move a process between two cgroups.
// So a block holds only in cgroups that nobody but root (or the agent's own
// user) owns, all the way up; and a process is handed back only into a
// cgroup of root's or of its own user's.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bw::enforce {

// Fails, naming the owner, when `cgroup` (below the mount, no leading "/")
// or a cgroup above it belongs to anyone but root or `self`, or when its
// cgroup.procs may be written by others: that user could move the
// processes out of it.
bw::Result<void> heldByRoot(const std::filesystem::path& mount, std::string_view cgroup, uid_t self);

// The owner of a cgroup's folder; nothing when it is gone.
std::optional<uid_t> cgroupOwner(const std::filesystem::path& mount, std::string_view cgroup);

// What /proc/PID/status says of a process: its parent and its real and
// effective user.
struct ProcessUsers {
  std::int64_t parent = 0;
  uid_t uid = 0;
  uid_t euid = 0;
  friend bool operator==(const ProcessUsers&, const ProcessUsers&) = default;
};
std::optional<ProcessUsers> parseStatusUsers(std::string_view status);

// A process found in a block's cgroup when it is lifted.
struct Resident {
  std::int64_t pid = 0;
  ProcessUsers users;
};

// Where each resident goes when the block is lifted, by pid: the cgroup it
// came from (`origins`); for one born inside the block, where its nearest
// ancestor among the residents came from; otherwise `fallback`. A cgroup
// that is gone (`ownerOf` answers nothing) or whose owner is neither root
// nor the process's user is never chosen; the process then gets `fallback`
// under the same rule, or "" (it stays where it is).
std::map<std::int64_t, std::string> homesOf(const std::vector<Resident>& residents,
                                            const std::map<std::int64_t, std::string>& origins,
                                            const std::function<std::optional<uid_t>(const std::string&)>& ownerOf,
                                            const std::string& fallback);

}  // namespace bw::enforce
