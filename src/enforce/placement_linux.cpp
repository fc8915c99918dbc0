// Owners of cgroups, for network blocks (see placement_linux.h).
#include "enforce/placement_linux.h"

#include <sys/stat.h>

#include <charconv>
#include <set>

#include "core/text.h"

namespace bw::enforce {
namespace {

// Accepts the whole text only as a non-negative decimal that fits in 64 bits: "12x" fails because
// parsing stops before the "x", and "-3" fails on the sign check.
bool parseNumber(std::string_view text, std::int64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

std::optional<uid_t> cgroupOwner(const std::filesystem::path& mount, std::string_view cgroup) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the cgroup counts as gone, the
  // same as a missing path or a plain file.
  if (::lstat((mount / std::string(cgroup)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return st.st_uid;
}

bw::Result<void> heldByRoot(const std::filesystem::path& mount, std::string_view cgroup, uid_t self) {
  std::string path(cgroup);
  // Walks from the cgroup up to the mount's root by cutting off the last component each round:
  // "a/b/c" checks "a/b/c", then "a/b", then "a", then "" (the root itself), and succeeds only
  // once the root has passed too.
  while (true) {
    const std::string shown = "/" + path;
    struct stat folder {};
    struct stat procs {};
    if (::lstat((mount / path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        ::lstat((mount / path / "cgroup.procs").c_str(), &procs) != 0) {
      return fail("cgroup " + shown + " is not there");
    }
    // The folder and its cgroup.procs are checked apart, since either owner could move processes
    // out of the cgroup.
    for (const uid_t owner : {folder.st_uid, procs.st_uid}) {
      if (owner != 0 && owner != self) {
        return fail("cgroup " + shown + " belongs to uid " + std::to_string(owner) +
                    ", who could move the processes out of it");
      }
    }
    // Even a cgroup.procs owned by root fails here when its group or others may write it.
    if ((procs.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fail("cgroup " + shown + " may be written by others, who could move the processes out of it");
    }
    if (path.empty()) {
      return {};
    }
    const std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

// Reads line by line; a later valid PPid or Uid line replaces an earlier one, the Uid line needs
// exactly four numbers (only the first two are kept), and a missing or malformed line of either
// kind gives nothing.
std::optional<ProcessUsers> parseStatusUsers(std::string_view status) {
  std::optional<std::int64_t> parent;
  std::optional<std::pair<uid_t, uid_t>> users;
  while (!status.empty()) {
    const std::size_t end = status.find('\n');
    const std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (line.starts_with("PPid:")) {
      const auto fields = splitFields(line.substr(5));
      std::int64_t value = 0;
      if (fields.size() == 1 && parseNumber(fields[0], value)) {
        parent = value;
      }
    } else if (line.starts_with("Uid:")) {
      const auto fields = splitFields(line.substr(4));
      std::int64_t real = 0;
      std::int64_t effective = 0;
      if (fields.size() == 4 && parseNumber(fields[0], real) && parseNumber(fields[1], effective)) {
        users = std::pair{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
      }
    }
  }
  if (!parent || !users) {
    return std::nullopt;
  }
  return ProcessUsers{.parent = *parent, .uid = users->first, .euid = users->second};
}

std::map<std::int64_t, std::string> homesOf(const std::vector<Resident>& residents,
                                            const std::map<std::int64_t, std::string>& origins,
                                            const std::function<std::optional<uid_t>(const std::string&)>& ownerOf,
                                            const std::string& fallback) {
  // Indexes residents by pid so the walk below can step from a process to its parent.
  std::map<std::int64_t, const Resident*> byPid;
  for (const auto& r : residents) {
    byPid[r.pid] = &r;
  }
  // A cgroup qualifies only if it still exists and its owner is root or the process's real or
  // effective user.
  const auto acceptable = [&](const Resident& r, const std::string& cgroup) {
    const auto owner = ownerOf(cgroup);
    return owner && (*owner == 0 || *owner == r.users.uid || *owner == r.users.euid);
  };
  std::map<std::int64_t, std::string> out;
  for (const auto& r : residents) {
    // Its own origin, else the nearest ancestor's among the residents (a
    // process born inside the block), at most once round each.
    std::optional<std::string> origin;
    std::set<std::int64_t> seen;
    // The walk stops at the first pid that is not a resident, and the seen set stops it on a loop
    // of parents. Example: residents 10 (parent 5) and 11 (parent 10), with an origin only for 10:
    // 11 walks 11, then 10, and takes 10's origin.
    for (std::int64_t at = r.pid; byPid.contains(at) && seen.insert(at).second; at = byPid[at]->users.parent) {
      if (const auto found = origins.find(at); found != origins.end() && !found->second.empty()) {
        origin = found->second;
        break;
      }
    }
    // An unacceptable origin goes straight to the fallback; ancestors further up are not tried.
    if (origin && acceptable(r, *origin)) {
      out[r.pid] = *origin;
    } else if (!fallback.empty() && acceptable(r, fallback)) {
      out[r.pid] = fallback;
    } else {
      out[r.pid] = "";
    }
  }
  return out;
}

}  // namespace bw::enforce
