// The local administrators: the account-file reader over fixture roots, and
// the admin loop as Start runs it on a fake clock with a scripted probe and
// with the reader itself.

#include "sensor/admins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "sensor/native.h"
#include "sensor/sensor.h"
#include "support/events.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bw::sensor {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::CancelOnExit;
using testing::TempDir;
using testing::waitForSleepers;

// In these fixtures, root qualifies by uid 0 and alice by membership of sudo. bob is only in
// users, which is not an administrator group.
constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n";
constexpr std::string_view kGroup =
    "root:x:0:\n"
    "sudo:x:27:alice\n"
    "users:x:100:bob\n";

TEST(ParseAdmins, Cases) {
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
    Admins want;
  };
  // Only sudo, wheel and admin count as administrator groups. A user's primary gid counts as
  // membership, as ops with gid 10 shows. Each user keeps one way of qualifying: uid0 wins over
  // groups, and otherwise the first group in byte order wins. So alice gets admin, which sorts
  // before sudo and wheel.
  const std::vector<Case> cases = {
      {"a plain machine", std::string(kPasswd), std::string(kGroup), {{"alice", "group:sudo"}, {"root", "uid0"}}},
      {"every administrator group",
       std::string(kPasswd) + "carol:x:1002:1002::/:/bin/sh\n",
       "sudo:x:27:alice\nwheel:x:10:bob\nadmin:x:115:carol\n",
       {{"alice", "group:sudo"}, {"bob", "group:wheel"}, {"carol", "group:admin"}, {"root", "uid0"}}},
      {"a primary group counts as membership",
       "root:x:0:0::/:/bin/sh\nops:x:1005:10::/:/bin/sh\n", "wheel:x:10:\n", {{"ops", "group:wheel"}, {"root", "uid0"}}},
      {"several ways: uid0 first, then the groups in byte order",
       "root:x:0:0::/:/bin/sh\ntoor:x:0:27::/:/bin/sh\nalice:x:1000:10::/:/bin/sh\n",
       "wheel:x:10:root,alice\nsudo:x:27:alice,root\nadmin:x:115:alice\n",
       {{"alice", "group:admin"}, {"root", "uid0"}, {"toor", "uid0"}}},
      {"members unknown to passwd still count", "root:x:0:0::/:/bin/sh\n", "sudo:x:27:ldapuser, spaced ,,\n",
       {{"ldapuser", "group:sudo"}, {"root", "uid0"}, {"spaced", "group:sudo"}}},
      {"comments, markers, short and damaged lines are passed over",
       "# root:x:0:0\n+nisuser:x:0:0::/:/bin/sh\n-other:x:0:0\nshort:x:0\n:x:0:0::/:/bin/sh\n"
       "odd:x:00:5::/:/bin/sh\nneg:x:-0:5::/:/bin/sh\nhex:x:0x0:5::/:/bin/sh\nbig:x:99999999999:27::/:/bin/sh\n"
       "crlf:x:0:0::/:/bin/sh\r\n",
       "# sudo:x:27:mallory\n+sudo:x:27:nis\nsudo:x\nwheel:x:notanumber:eve\n",
       {{"crlf", "uid0"}, {"eve", "group:wheel"}, {"odd", "uid0"}}},
      {"group names are exact", "root:x:0:0::/:/bin/sh\n", "Sudo:x:27:a\nsudoers:x:28:b\nadmins:x:29:c\n",
       {{"root", "uid0"}}},
      {"nothing at all", "", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseAdmins(c.passwd, c.group), c.want) << c.name;
  }
}

TEST(ReadAdmins, FixtureRootLimitsAndFailures) {
  TempDir root;
  testing::writeText(root / "etc/passwd", std::string(kPasswd));
  testing::writeText(root / "etc/group", std::string(kGroup));
  // readAdmins reads passwd and group from the given directory.
  const auto admins = readAdmins(root / "etc");
  ASSERT_TRUE(admins) << admins.error().message();
  EXPECT_EQ(*admins, (Admins{{"alice", "group:sudo"}, {"root", "uid0"}}));

  // Each file is read up to its limit; one past it is an error.
  std::string big(kPasswd);
  // The padding is newlines, which parse as empty lines, bringing the file to exactly the byte
  // limit.
  big.resize(kMaxAccountFileBytes, '\n');
  testing::writeText(root / "etc/passwd", big);
  EXPECT_TRUE(readAdmins(root / "etc"));
  testing::writeText(root / "etc/passwd", big + "\n");
  const auto tooLarge = readAdmins(root / "etc");
  ASSERT_FALSE(tooLarge);
  // The error over the limit names the file that was too large.
  EXPECT_NE(tooLarge.error().message().find("passwd"), std::string::npos) << tooLarge.error().message();

  std::filesystem::remove(root / "etc/passwd");
  // A missing passwd is an error, and so is a missing group once passwd is back.
  EXPECT_FALSE(readAdmins(root / "etc"));
  testing::writeText(root / "etc/passwd", std::string(kPasswd));
  std::filesystem::remove(root / "etc/group");
  EXPECT_FALSE(readAdmins(root / "etc"));
}


// The admin tests expect exactly one sleeper on the fake clock after each check.
Options adminOnly() {
  Options options;
  options.NewLocalAdmin = true;
  options.WatchDirs = std::vector<std::string>{};
  return options;
}

// A probe that answers what the test last gave it, and counts its calls.
class ScriptedAdmins {
 public:
  // The lock is needed because the probe runs on the sensor's thread while the test thread sets
  // answers.
  void set(Result<Admins> next) {
    std::lock_guard lock(mutex_);
    next_ = std::move(next);
  }
  // The probe captures this, so the ScriptedAdmins object must outlive the sensors. Each test
  // declares it before Start for that reason.
  AdminProbe probe() {
    return [this]() -> Result<Admins> {
      std::lock_guard lock(mutex_);
      ++calls_;
      return next_;
    };
  }
  int calls() const { return calls_.load(); }

 private:
  std::mutex mutex_;
  // Until set is called, the probe answers with an empty list and no error.
  Result<Admins> next_ = Admins{};
  std::atomic<int> calls_ = 0;
};

TEST(AdminLoop, FirstCheckRecordsThenEachNewNameRaisesOnce) {
  Context ctx;
  FakeClock clock;
  EventLog log;
  ScriptedAdmins admins;
  admins.set(Admins{{"root", "uid0"}, {"alice", "group:sudo"}});
  Hooks hooks;
  hooks.admins = admins.probe();
  ::testing::internal::CaptureStdout();
  auto sensors = Start(ctx, log.emitter(), adminOnly(), clock, hooks);
  const CancelOnExit stop{ctx};
  ASSERT_NE(sensors, nullptr);
  // Start probes once at once. The one sleeper shows the loop has gone back to waiting for the
  // next minute.
  ASSERT_TRUE(waitForSleepers(clock, 1));
  EXPECT_EQ(admins.calls(), 1);
  EXPECT_EQ(log.size(), 0u) << "the check at start only records";

  // Each round: what the probe answers, and the events that wake-up raises.
  struct Round {
    const char* name;
    Result<Admins> seen;
    std::vector<std::string> payloads;
  };
  std::vector<Round> rounds;
  rounds.push_back({"nothing new", Admins{{"root", "uid0"}, {"alice", "group:sudo"}}, {}});
  rounds.push_back({"two new names, one event each",
                    Admins{{"root", "uid0"}, {"alice", "group:sudo"}, {"bob", "group:wheel"}, {"toor", "uid0"}},
                    {R"({"user":"bob","via":"group:wheel"})", R"({"user":"toor","via":"uid0"})"}});
  rounds.push_back({"a known name qualifying another way is not new",
                    Admins{{"root", "uid0"}, {"alice", "uid0"}, {"bob", "group:wheel"}, {"toor", "uid0"}}, {}});
  rounds.push_back({"a failed read keeps what was known", fail("read /etc/group: gone"), {}});
  rounds.push_back({"bob leaves", Admins{{"root", "uid0"}, {"alice", "uid0"}, {"toor", "uid0"}}, {}});
  rounds.push_back({"bob comes back and raises again",
                    Admins{{"root", "uid0"}, {"alice", "uid0"}, {"bob", "group:sudo"}, {"toor", "uid0"}},
                    {R"({"user":"bob","via":"group:sudo"})"}});
  // This counts the events seen so far; each round's events must follow them.
  std::size_t seen = 0;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    admins.set(rounds[r].seen);
    const int before = admins.calls();
    // Advancing 60s wakes the loop on its own thread. The wait polls for up to about five seconds
    // until the probe has been called again.
    clock.advance(60s);
    for (int i = 0; i < 5000 && admins.calls() == before; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waitForSleepers(clock, 1)) << rounds[r].name;
    const auto events = log.events();
    // A name is new only if it was absent from the last successful read. A failed read leaves that
    // set as it was. A name that leaves and comes back counts as new again.
    ASSERT_EQ(events.size(), seen + rounds[r].payloads.size()) << rounds[r].name;
    for (std::size_t i = 0; i < rounds[r].payloads.size(); ++i) {
      EXPECT_EQ(events[seen + i].kind, "NEW_LOCAL_ADMIN");
      EXPECT_EQ(events[seen + i].severity, "critical");
      // Events are of kind NEW_LOCAL_ADMIN and critical. Their payloads name the user and how they
      // qualified, in user-name order, so bob comes before toor.
      EXPECT_EQ(events[seen + i].payload, rounds[r].payloads[i]) << rounds[r].name;
    }
    seen = events.size();
  }
  ctx.cancel();
  // Cancelling and then dropping the sensors stops the loop before the captured output is read.
  sensors.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A failed check is logged at ERROR with its message and raises no event.
  EXPECT_NE(out.find(" ERROR sensor: admin check failed: read /etc/group: gone\n"), std::string::npos) << out;
}

TEST(AdminLoop, UnreadableAtStartThenTheFirstReadOnlyRecords) {
  Context ctx;
  FakeClock clock;
  EventLog log;
  ScriptedAdmins admins;
  admins.set(fail("open /etc/passwd: No such file or directory"));
  Hooks hooks;
  hooks.admins = admins.probe();
  ::testing::internal::CaptureStdout();
  auto sensors = Start(ctx, log.emitter(), adminOnly(), clock, hooks);
  const CancelOnExit stop{ctx};
  // Call 1, at start, fails. Call 2, after this advance, fails the same way.
  ASSERT_TRUE(waitForSleepers(clock, 1));
  // The same failure twice in a row is logged once.
  clock.advance(60s);
  ASSERT_TRUE(waitForSleepers(clock, 1));
  // Calls 3 and 4 succeed. Call 3 is the first good read, so it only records a baseline, and call
  // 4 finds nothing new.
  admins.set(Admins{{"root", "uid0"}});
  for (const int calls : {3, 4}) {
    clock.advance(60s);
    for (int i = 0; i < 5000 && admins.calls() < calls; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waitForSleepers(clock, 1));
  }
  EXPECT_EQ(log.size(), 0u);
  admins.set(Admins{{"root", "uid0"}, {"eve", "group:admin"}});
  // Call 5 adds eve, the first name unknown to the baseline, so one event is raised.
  clock.advance(60s);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.events()[0].payload, R"({"user":"eve","via":"group:admin"})");
  ctx.cancel();
  sensors.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t at = out.find("admin check failed"); at != std::string::npos;
       at = out.find("admin check failed", at + 1)) {
    ++lines;
  }
  // Two failures in a row with the same message give a single log line.
  EXPECT_EQ(lines, 1u) << out;
}

TEST(AdminLoop, AccountFilesOfAFixtureRoot) {
  TempDir root;
  testing::writeText(root / "etc/passwd", std::string(kPasswd));
  testing::writeText(root / "etc/group", std::string(kGroup));
  Context ctx;
  FakeClock clock;
  EventLog log;
  Hooks hooks;
  // This probe rereads the fixture's account files on each check.
  hooks.admins = accountFileAdmins(root / "etc");
  ::testing::internal::CaptureStdout();
  auto sensors = Start(ctx, log.emitter(), adminOnly(), clock, hooks);
  const CancelOnExit stop{ctx};
  ASSERT_TRUE(waitForSleepers(clock, 1));
  // bob joins "wheel" both as a member and by his primary group, and is
  // also given user id 0: one event, "uid0".
  testing::writeText(root / "etc/passwd", std::string(kPasswd) + "bob2:x:0:10::/:/bin/sh\n");
  testing::writeText(root / "etc/group", std::string(kGroup) + "wheel:x:10:bob,bob2\n");
  clock.advance(60s);
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_TRUE(waitForSleepers(clock, 1));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, R"({"user":"bob","via":"group:wheel"})");
  EXPECT_EQ(events[1].payload, R"({"user":"bob2","via":"uid0"})");
  ctx.cancel();
  sensors.reset();
  (void)::testing::internal::GetCapturedStdout();
}

TEST(AdminLoop, DefaultHookObservesNoAdministrators) {
  const auto admins = observeAdmins();
  ASSERT_TRUE(admins);
  // The default probe succeeds and finds no administrators.
  EXPECT_TRUE(admins->empty());
}

}  // namespace
}  // namespace bw::sensor
