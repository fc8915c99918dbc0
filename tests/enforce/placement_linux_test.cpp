// Where network blocks put processes and where they go back: the owners'
// rules (placement_linux.h), the block record across versions and the
// socket tables read to name what stays open.
#include "enforce/placement_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "enforce/block_linux.h"
#include "support/temp_dir.h"

namespace bw::enforce {
namespace {

// The first line is in the earlier form, with one cgroup and scope pair and pids carrying their
// origins. decodeBlocks is expected to turn it into a single entry of Scopes, with an empty first
// field, plus an Origins map keyed by pid, and to leave Cgroup empty. The second line names a
// plain cgroup and has no pids, so it keeps Cgroup and gets no scopes.
TEST(BlockRecord, ALineOfTheEarlierVersionWithOneScopeLoads) {
  const std::string old =
      R"({"path":"/usr/bin/worker","device":2049,"inode":78,"interpreter":false,)"
      R"("cgroup":"system.slice/bw-block-2049-78-900.scope","scope":"bw-block-2049-78-900.scope",)"
      R"("pids":[{"pid":900,"origin":"system.slice/worker.service"}]})"
      "\n"
      R"({"path":"/opt/tool","device":2049,"inode":79,"interpreter":false,"cgroup":"bw/bw-block-2049-79","pids":[]})"
      "\n";
  const auto decoded = decodeBlocks(old);
  // On failure the decoding error's message is printed, and the test stops here rather than
  // dereferencing an empty result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 2U);
  const BlockedProgram& scoped = (*decoded)[0];
  EXPECT_EQ(scoped.Cgroup, "");
  // The earlier form gives no value for the first field, so it stays empty. The scope name and its
  // cgroup path come straight from the old "scope" and "cgroup" keys.
  EXPECT_EQ(scoped.Scopes, (std::vector<BlockScope>{
                               {"", "bw-block-2049-78-900.scope", "system.slice/bw-block-2049-78-900.scope"}}));
  EXPECT_EQ(scoped.Origins, (std::map<std::int64_t, std::string>{{900, "system.slice/worker.service"}}));
  EXPECT_EQ((*decoded)[1].Cgroup, "bw/bw-block-2049-79");
  EXPECT_TRUE((*decoded)[1].Scopes.empty());
  // Written again in today's form, it reads back the same.
  EXPECT_EQ(decodeBlocks(encodeBlocks(*decoded)).value(), *decoded);
  // For a scoped block, cgroupsOf lists its scopes' cgroups, so the empty Cgroup adds nothing.
  EXPECT_EQ(cgroupsOf(scoped), std::vector<std::string>{"system.slice/bw-block-2049-78-900.scope"});
}

// The level in each rule is the number of parts in the cgroup path.
// "system.slice/bw-block-1-2-10.scope" has two parts and
// "user.slice/user-1000.slice/bw-block-1-2-20.scope" has three.
TEST(BlockRecord, EveryScopeOfABlockIsMatchedByTheTable) {
  const BlockedProgram block{.Path = "/usr/bin/worker", .Device = 1, .Inode = 2, .Interpreter = false, .Cgroup = {},
                             .Scopes = {{"a.service", "bw-block-1-2-10.scope", "system.slice/bw-block-1-2-10.scope"},
                                        {"user@1000.service", "bw-block-1-2-20.scope",
                                         "user.slice/user-1000.slice/bw-block-1-2-20.scope"}},
                             .Origins = {}};
  const std::string text = blockCommands({block});
  // The parts are found as substrings, so the order of rules and any other text around them do not
  // matter.
  for (const char* part : {"socket cgroupv2 level 2 \"system.slice/bw-block-1-2-10.scope\" drop",
                           "socket cgroupv2 level 3 \"user.slice/user-1000.slice/bw-block-1-2-20.scope\" drop"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

// The parent comes from PPid, and uid and euid from the first two Uid fields; for example
// "Uid:\t1000\t0…" yields uid 1000 and euid 0. Spaces separate fields as well as tabs do. The
// result is empty when PPid or Uid is missing, when PPid is negative or not a number, or when Uid
// has fewer than four fields.
TEST(BlockPlacement, TheParentAndUsersOfAProcess) {
  const struct {
    const char* status;
    std::optional<ProcessUsers> users;
  } cases[] = {
      {"Name:\tx\nPPid:\t41\nTracerPid:\t0\nUid:\t1000\t0\t0\t0\nGid:\t1\t1\t1\t1\n", ProcessUsers{41, 1000, 0}},
      {"PPid: 0\nUid: 0 0 0 0\n", ProcessUsers{0, 0, 0}},
      {"PPid:\t41\n", std::nullopt},
      {"Uid:\t1000\t1000\t1000\t1000\n", std::nullopt},
      {"PPid:\t-3\nUid:\t1 1 1 1\n", std::nullopt},
      {"PPid:\t4x\nUid:\t1 1 1 1\n", std::nullopt},
      {"PPid:\t4\nUid:\t1 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStatusUsers(c.status), c.users) << c.status;
  }
}

// One block's cgroup with these residents; the cgroups' owners: a root
// service's, two users' delegated ones, the agent's own (root's); "gone" no
// longer exists.
TEST(BlockPlacement, WhereEachProcessGoesWhenTheBlockIsLifted) {
  const std::map<std::string, uid_t> owners = {
      {"system.slice/a.service", 0}, {"user-1000", 1000}, {"user-1001", 1001}, {"agent", 0}};
  // Cgroups that are not in the map have no owner, which stands for a cgroup that no longer exists
  // (the "gone" case).
  const auto ownerOf = [&](const std::string& cgroup) -> std::optional<uid_t> {
    const auto found = owners.find(cgroup);
    return found == owners.end() ? std::nullopt : std::optional<uid_t>(found->second);
  };
  const struct {
    std::int64_t pid;
    std::int64_t parent;
    uid_t uid;
    uid_t euid;
    const char* origin;  // "" for none recorded
    const char* home;    // with the agent's cgroup as the fallback
    const char* stays;   // with none (systemd's scope: "" = it stays)
    const char* why;
  } cases[] = {
      {5, 1, 1000, 1000, "user-1000", "user-1000", "user-1000", "its own origin, its own user's"},
      {10, 1, 0, 0, "system.slice/a.service", "system.slice/a.service", "system.slice/a.service", "root's origin"},
      {20, 10, 0, 0, "", "system.slice/a.service", "system.slice/a.service",
       "born inside: its parent's origin, not the lowest pid's"},
      {30, 20, 0, 0, "", "system.slice/a.service", "system.slice/a.service", "its grandparent's"},
      {40, 1, 0, 0, "", "agent", "", "no origin and no parent inside"},
      {50, 1, 1001, 1001, "user-1000", "agent", "", "another user's cgroup, never"},
      {60, 5, 0, 0, "", "agent", "", "born of a user's process as root: not into that user's cgroup"},
      {61, 5, 1000, 1000, "", "user-1000", "user-1000", "born of its own user's process"},
      {62, 1, 1000, 0, "user-1000", "user-1000", "user-1000", "set-user-ID: its real user's cgroup"},
      {70, 1, 0, 0, "gone", "agent", "", "its origin is gone"},
      {80, 81, 0, 0, "", "agent", "", "a loop of parents ends"},
      {81, 80, 0, 0, "", "agent", "", "a loop of parents ends"},
  };
  std::vector<Resident> residents;
  std::map<std::int64_t, std::string> origins;
  // Only cases with a recorded origin enter origins. The others must find a home through their
  // parents.
  for (const auto& c : cases) {
    residents.push_back(Resident{.pid = c.pid, .users = {.parent = c.parent, .uid = c.uid, .euid = c.euid}});
    if (*c.origin != '\0') {
      origins[c.pid] = c.origin;
    }
  }
  // homesOf runs twice, once with "agent" as the fallback cgroup and once with none, so that an
  // empty home means the process stays in systemd's scope.
  const auto withAgent = homesOf(residents, origins, ownerOf, "agent");
  const auto inScope = homesOf(residents, origins, ownerOf, "");
  // The 80/81 cases point at each other as parents; their expected "agent" and "" homes show that
  // following parents has to end.
  for (const auto& c : cases) {
    EXPECT_EQ(withAgent.at(c.pid), c.home) << c.pid << ": " << c.why;
    EXPECT_EQ(inScope.at(c.pid), c.stays) << c.pid << ": " << c.why;
  }
  // The agent's cgroup is a fallback only while it is root's or the
  // process's own user's.
  EXPECT_EQ(homesOf({Resident{.pid = 7, .users = {.parent = 1, .uid = 1001, .euid = 1001}}}, {}, ownerOf, "user-1000")
                .at(7),
            "");
}

TEST(BlockPlacement, ACgroupHoldsOnlyWhenNoUserCouldMoveProcessesOutOfIt) {
  // Only root can chown the folders to other uids.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving folders to other users needs root";
  }
  const struct {
    const char* chownFolder;  // "" for none
    uid_t folderOwner;
    const char* chownProcs;
    uid_t procsOwner;
    mode_t procsMode;
    uid_t self;
    const char* error;  // "" when it holds
  } cases[] = {
      {"", 0, "", 0, 0644, 0, ""},
      {"a/b", 1000, "", 0, 0644, 0, "cgroup /a/b belongs to uid 1000, who could move the processes out of it"},
      {"a", 1000, "", 0, 0644, 0, "cgroup /a belongs to uid 1000, who could move the processes out of it"},
      {"a/b", 1000, "a/b", 1000, 0644, 1000, ""},
      {"", 0, "a/b/c", 1001, 0644, 0, "cgroup /a/b/c belongs to uid 1001, who could move the processes out of it"},
      {"", 0, "", 0, 0666, 0, "cgroup /a/b/c may be written by others, who could move the processes out of it"},
  };
  for (const auto& c : cases) {
    testing::TempDir mount;
    // Every level, the mount root included, gets a cgroup.procs file at 0644, so each case differs
    // only in the one change it makes.
    for (const char* folder : {"", "a", "a/b", "a/b/c"}) {
      testing::writeText(mount / folder / "cgroup.procs", "");
      ::chmod((mount / folder / "cgroup.procs").c_str(), 0644);
    }
    ::chmod((mount / "a/b/c/cgroup.procs").c_str(), c.procsMode);
    if (*c.chownFolder != '\0') {
      ASSERT_EQ(::chown((mount / c.chownFolder).c_str(), c.folderOwner, 0), 0);
    }
    if (*c.chownProcs != '\0') {
      ASSERT_EQ(::chown((mount / c.chownProcs / "cgroup.procs").c_str(), c.procsOwner, 0), 0);
    }
    // The third argument, self, is the one uid besides root that may own a folder without breaking
    // the hold.
    const auto held = heldByRoot(mount.path(), "a/b/c", c.self);
    // Success maps to an empty string, so a single comparison checks both outcomes.
    EXPECT_EQ(held ? std::string() : held.error().message(), c.error) << c.chownFolder << c.chownProcs;
  }
  testing::TempDir mount;
  // A missing target reports that it is not there instead of reporting an owner.
  EXPECT_EQ(heldByRoot(mount.path(), "a", 0).error().message(), "cgroup /a is not there");
  EXPECT_EQ(cgroupOwner(mount.path(), "a"), std::nullopt);
  // This line runs only as root, so the temporary mount root itself belongs to uid 0.
  EXPECT_EQ(cgroupOwner(mount.path(), ""), 0U);
}

// The inode is the tenth whitespace-separated field, counting "1:" as the first. It gives 23414
// and 99 here, and the heading and the short "bad line" yield nothing.
TEST(BlockSockets, TheInodesOfAProcNetTable) {
  const std::string raw =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "    1: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 23414 2 "
      "0000000000000000 0\n"
      "  255: 00000000:00FF 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 99 2 "
      "0000000000000000 0\n"
      "  bad line\n";
  EXPECT_EQ(parseProcNetInodes(raw), (std::set<std::uint64_t>{23414, 99}));
  EXPECT_TRUE(parseProcNetInodes("").empty());
  EXPECT_TRUE(parseProcNetInodes(raw.substr(0, raw.find('\n') + 1)).empty()) << "the heading alone";
}

}  // namespace
}  // namespace bw::enforce
