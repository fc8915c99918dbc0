/*
 * Checks the command floor and its response breaker. matchesCritical decides whether a list of
 * business-critical entries covers a process by its name, path or publisher. Breaker counts
 * allowed actions inside a sliding window on a FakeClock. Floor::Check joins a protected-process
 * predicate, the critical entries and the breaker into one verdict, and each refusal is read as
 * its word. Order matters in the Check cases: every allowed response action takes a breaker slot
 * that later checks see, while refusals and uncovered words take none.
 */
#include "command/floor.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

using namespace std::chrono_literals;
using command::Breaker;
using command::Floor;
using command::matchesCritical;
using command::TargetIdentity;

TEST(MatchesCritical, EntriesAgainstNamePathAndPublisher) {
  struct Case {
    std::vector<std::string> entries;
    std::string name, path, publisher;
    bool expected;
  };
  // Plain entries are trimmed and matched without case against the name or path ("SQL" inside
  // "/usr/sbin/mysqld"). "path:" entries look only at the path, and their prefix is matched
  // without case. "publisher:" entries look only at the publisher and keep the blank after the
  // colon. Empty or blank entries, and a prefix with nothing after it, match nothing. One match
  // among several entries is enough.
  const Case cases[] = {
      {{"SQL"}, "mysqld", "/usr/sbin/mysqld", "", true},
      {{"  Nginx  "}, "NGINX", "", "", true},
      {{"postgres"}, "postgres: writer", "", "", true},
      {{"path:/opt/db"}, "server", "/OPT/DB/bin/server", "", true},
      {{"PATH:/opt/db"}, "server", "/opt/db/bin/server", "", true},
      {{"path:/opt/db"}, "server", "", "", false},
      {{"path:/opt/db"}, "/opt/db", "/usr/bin/x", "", false},  // a path entry never looks at the name
      {{"path:"}, "path:", "/anything", "", false},
      {{"publisher:acme"}, "acme", "/opt/acme", "", false},  // no publisher on this platform
      {{"publisher:acme"}, "x", "", "ACME Corp", true},
      {{"publisher: acme"}, "x", "", "acme corp", false},  // the rest keeps its blank
      {{"publisher: acme"}, "x", "", "the acme corp", true},
      {{"publisher:"}, "publisher:", "", "anyone", false},
      {{"", "   "}, "anything", "/anything", "anyone", false},
      {{"ÉDITEUR"}, "éditeur-service", "", "", true},  // Unicode case folding
      {{"db"}, "", "", "", false},
      {{"x", "mysql"}, "mysqld", "", "", true},
  };
  // The failure message shows only the first entry, so put the entry that decides a case first.
  for (const Case& c : cases) {
    EXPECT_EQ(matchesCritical(c.entries, c.name, c.path, c.publisher), c.expected)
        << c.entries.front() << " / " << c.name << " / " << c.path << " / " << c.publisher;
  }
}

// The limit is five per 60 s. Actions at t=0..4 s fill the window, and at t=5 the sixth is
// refused. At t=59 the action from t=0 is still inside the window. At t=60 it drops out, so one
// action passes, and the window then holds t=1, 2, 3, 4 and 60 again.
TEST(Breaker, SixthActionInTheWindowIsRefused) {
  FakeClock clock;
  Breaker breaker(5, 60s, clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(breaker.allow()) << i;
    clock.advance(1s);
  }
  EXPECT_FALSE(breaker.allow());
  // Refusals record nothing: the first slot frees 60 s after the first action.
  clock.advance(54s);
  EXPECT_FALSE(breaker.allow());
  clock.advance(1s);
  EXPECT_TRUE(breaker.allow());
  EXPECT_FALSE(breaker.allow());
}

// All five actions happen at one instant. Stepping the wall clock a day either way changes
// nothing. Only the 60 s passed through advance frees a slot, so the window is measured on the
// time that advance moves and that setWall leaves alone.
TEST(Breaker, WallClockJumpsNeitherLiftNorExtendTheBlock) {
  FakeClock clock;
  Breaker breaker(5, 60s, clock);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(breaker.allow());
  }
  const SysTime wall = clock.now();
  clock.setWall(wall - 24h);
  EXPECT_FALSE(breaker.allow());
  clock.setWall(wall + 24h);
  EXPECT_FALSE(breaker.allow());
  clock.setWall(wall - 1h);
  clock.advance(59s);
  EXPECT_FALSE(breaker.allow());
  clock.advance(1s);
  EXPECT_TRUE(breaker.allow());
}

// With native response switched on, the five process words meet the floor
// and the breaker as response actions do.
TEST(FloorCheck, CoveringProcessActions) {
  FakeClock clock;
  // PIDs up to 4 count as protected and "sql" is the only critical entry. The last argument adds
  // the five process words to the words the floor and breaker cover.
  Floor floor = command::serviceFloor([](std::int64_t pid, std::string_view) { return pid <= 4; }, {"sql"}, clock,
                                      /*coversProcessActions=*/true);
  const TargetIdentity target{.PID = 4242, .StartTimeUnixMs = 1, .ImageSha256 = {}, .Name = "x"};
  const TargetIdentity system{.PID = 4, .StartTimeUnixMs = 1, .ImageSha256 = {}, .Name = "x"};
  // Builds the path as "/usr/bin/" plus the name, with an empty publisher. Returns "ok" or the
  // refusal word.
  const auto check = [&](std::string_view action, const TargetIdentity& t, std::string_view name) {
    const auto verdict = floor.Check(action, t, name, "/usr/bin/" + std::string(name), "");
    return verdict ? std::string("ok") : std::string(command::word(verdict.error()));
  };
  // For each word, two floor refusals are followed by one allowed action. After the loop exactly
  // five slots are taken, all at the same instant.
  for (const std::string_view action : {"kill", "suspend", "resume", "block-network", "unblock-network"}) {
    EXPECT_EQ(check(action, system, "x"), "COMMAND_FLOOR_PROTECTED") << action;
    EXPECT_EQ(check(action, target, "mysqld"), "COMMAND_FLOOR_PROTECTED") << action;
    EXPECT_EQ(check(action, target, "x"), "ok") << action;
  }
  EXPECT_EQ(check("suspend", target, "x"), "RESPONSE_CIRCUIT_OPEN") << "the sixth inside the window";
  // Other words stay outside, and words are exact.
  EXPECT_EQ(check("Kill", system, "x"), "ok");
  EXPECT_EQ(check("reboot", system, "x"), "ok");
}

TEST(FloorCheck, ResponseActionsOnly) {
  FakeClock clock;
  // Without the flag, the process words other than "kill" fall outside the floor.
  Floor floor = command::serviceFloor([](std::int64_t pid, std::string_view) { return pid <= 4; }, {"sql"}, clock);
  const TargetIdentity target{.PID = 4242, .StartTimeUnixMs = 1, .ImageSha256 = {}, .Name = "x"};
  const TargetIdentity system{.PID = 4, .StartTimeUnixMs = 1, .ImageSha256 = {}, .Name = "x"};
  const auto check = [&](std::string_view action, const TargetIdentity& t, std::string_view name) {
    const auto verdict = floor.Check(action, t, name, "/usr/bin/" + std::string(name), "");
    return verdict ? std::string("ok") : std::string(command::word(verdict.error()));
  };
  // Outside the floor, and never counted by the breaker.
  for (const std::string_view action : {"suspend", "resume", "block-network", "unblock-network", "Kill", "reboot"}) {
    // Seven calls per word is more than the limit of five, so any counting by the breaker would
    // show up as a refusal.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(check(action, system, "mysqld"), "ok") << action;
    }
  }
  // Protected and business-critical targets consume no slot.
  for (const std::string_view action :
       {"kill", "session-logoff", "session-disconnect", "disable-account", "quarantine-file"}) {
    EXPECT_EQ(check(action, system, "x"), "COMMAND_FLOOR_PROTECTED") << action;
    EXPECT_EQ(check(action, target, "mysqld"), "COMMAND_FLOOR_PROTECTED") << action;
  }
  // The node actions aim at no process: only the breaker applies.
  EXPECT_EQ(check("host-isolate", system, "mysqld"), "ok");
  EXPECT_EQ(check("un-isolate", system, "mysqld"), "ok");
  EXPECT_EQ(check("kill", target, "x"), "ok");
  EXPECT_EQ(check("quarantine-file", target, "x"), "ok");
  EXPECT_EQ(check("session-logoff", target, "x"), "ok");
  EXPECT_EQ(check("kill", target, "x"), "RESPONSE_CIRCUIT_OPEN");
  EXPECT_EQ(check("host-isolate", system, "x"), "RESPONSE_CIRCUIT_OPEN");
  // The floor refusal wins over the open breaker, so a protected target reports
  // COMMAND_FLOOR_PROTECTED even when no slot is free.
  EXPECT_EQ(check("kill", system, "x"), "COMMAND_FLOOR_PROTECTED");
  // All five slots were taken at one instant, so a single 60 s step frees them all.
  clock.advance(60s);
  EXPECT_EQ(check("un-isolate", system, "x"), "ok");
}

TEST(FloorCheck, WithoutBreakerOrPredicate) {
  // A default-constructed Floor has no predicate, critical list or breaker, so even ten kills of
  // PID 1 all pass.
  Floor floor;
  const TargetIdentity system{.PID = 1, .StartTimeUnixMs = 1, .ImageSha256 = {}, .Name = {}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(floor.Check("kill", system, "init", "/sbin/init", "").has_value());
  }
}

}  // namespace
}  // namespace bw
