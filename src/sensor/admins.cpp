/*
 * Turns the texts of "passwd" and "group" into a map of administrator names and how each
 * qualifies. The group text is read first, collecting the gids and members of the administrator
 * groups. The passwd pass then adds accounts with user id 0 and accounts whose primary gid is one
 * of those gids. The map is filled with the "uid0" names first, so the group reasons added
 * afterwards never replace them. readAdmins only loads both files under a size cap and hands them
 * to parseAdmins.
 */
#include "sensor/admins.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace bw::sensor {
namespace {

// One account line's fields, or nothing for a line to pass over.
std::vector<std::string_view> accountFields(std::string_view line, std::size_t needed) {
  // Strips the carriage return of a CRLF file so the last field compares equal.
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') {
    return {};
  }
  std::vector<std::string_view> fields = split(line, ':');
  // `needed` is the count of fields the caller indexes: "sudo:x:27" has three, enough for a group
  // line but not for a passwd line.
  if (fields.size() < needed || fields[0].empty()) {
    return {};
  }
  return fields;
}

// A whole decimal field; nothing when it is empty or has anything else.
std::optional<std::uint32_t> numericId(std::string_view field) {
  std::uint32_t value = 0;
  // For an unsigned type from_chars takes no sign, so "-1" fails. "27x" stops before the end and
  // fails, and a value past 2^32-1 gives out_of_range.
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return value;
}

bool isAdminGroup(std::string_view name) {
  return std::find(kAdminGroups.begin(), kAdminGroups.end(), name) != kAdminGroups.end();
}

}  // namespace

Admins parseAdmins(std::string_view passwd, std::string_view group) {
  // Accounts with user id 0, and the administrator groups of every other
  // name (a set: byte order picks the one named).
  std::set<std::string, std::less<>> rootNames;
  std::map<std::string, std::set<std::string>, std::less<>> groupsOf;
  std::map<std::uint32_t, std::set<std::string>> adminGids;

  // Group lines must be read first, because the passwd pass looks primary gids up in adminGids.
  for (const std::string_view line : split(group, '\n')) {
    const auto fields = accountFields(line, 3);
    if (fields.empty() || !isAdminGroup(fields[0])) {
      continue;
    }
    const std::string name(fields[0]);
    if (const auto gid = numericId(fields[2])) {
      // Two administrator groups that share a gid are both kept under it.
      adminGids[*gid].insert(name);
    }
    // A group line with no fourth field has no member list.
    if (fields.size() < 4) {
      continue;
    }
    for (const std::string_view member : split(fields[3], ',')) {
      const std::string_view user = trimSpace(member);
      if (!user.empty()) {
        groupsOf[std::string(user)].insert(name);
      }
    }
  }
  for (const std::string_view line : split(passwd, '\n')) {
    const auto fields = accountFields(line, 4);
    if (fields.empty()) {
      continue;
    }
    const std::string user(fields[0]);
    // Every name with uid 0 counts, so "root:x:0:0" and "toor:x:0:0" both become "uid0".
    if (const auto uid = numericId(fields[2]); uid && *uid == 0) {
      rootNames.insert(user);
    }
    if (const auto gid = numericId(fields[3])) {
      // Example: primary gid 27, with "sudo:x:27:" in group, adds "sudo" to that user's groups.
      if (const auto it = adminGids.find(*gid); it != adminGids.end()) {
        groupsOf[user].insert(it->second.begin(), it->second.end());
      }
    }
  }

  Admins admins;
  // These go in before any group reason, and emplace leaves an existing key untouched.
  for (const std::string& user : rootNames) {
    admins.emplace(user, "uid0");
  }
  for (const auto& [user, groups] : groupsOf) {
    admins.emplace(user, "group:" + *groups.begin());  // kept when already "uid0"
  }
  return admins;
}

Result<Admins> readAdmins(const std::filesystem::path& etc) {
  // A failure on passwd returns before group is read at all.
  auto passwd = readFile(etc / "passwd", kMaxAccountFileBytes);
  if (!passwd) {
    return std::unexpected(passwd.error());
  }
  auto group = readFile(etc / "group", kMaxAccountFileBytes);
  if (!group) {
    return std::unexpected(group.error());
  }
  return parseAdmins(*passwd, *group);
}

}  // namespace bw::sensor
