#pragma once
// Local administrators of a Linux machine, read from the account files
// under a root given as a parameter (/etc on a live host, a fixture folder
// in the tests):
//   - every account with user id 0 in "passwd";
//   - the members of the groups "admin", "sudo" and "wheel" in "group";
//   - every account whose primary group (in "passwd") is one of those.
//
// Each administrator is named once, with the first way it qualifies in this
// order: "uid0", then "group:<name>" with the groups in byte order ("admin",
// "sudo", "wheel"). A user both in "sudo" and "wheel" is "group:sudo"; root,
// whatever its groups, is "uid0".

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bw::sensor {

// Administrator name → how it qualifies ("uid0", "group:sudo").
using Admins = std::map<std::string, std::string, std::less<>>;

// The administrator groups, in byte order (the order "via" is chosen in).
inline constexpr std::array<std::string_view, 3> kAdminGroups = {"admin", "sudo", "wheel"};

// Larger account files are refused (a directory service keeps its accounts
// elsewhere; local files stay far below this).
inline constexpr std::size_t kMaxAccountFileBytes = 8 << 20;

// The administrators named by the texts of "passwd" and "group". Comment
// lines, lines without the fields needed and the directory-service markers
// ("+", "-" at the start of a line) are passed over.
Admins parseAdmins(std::string_view passwd, std::string_view group);

// Reads `etc`/passwd and `etc`/group (each at most kMaxAccountFileBytes) and
// parses them; an error when either cannot be read.
Result<Admins> readAdmins(const std::filesystem::path& etc);

}  // namespace bw::sensor
