/*
 * Checks Guard::Handle, which turns a SignedDirective and a process resolver into a Decision with
 * exactly one of proceed, replay or refusal. The cases show the order of checks. A result already
 * recorded for the directive id is replayed first. Next come the signature, target agent and
 * expiry, which spend no counter. Then the epoch and counter are checked against the ledger and
 * saved. Then the target process is resolved and compared, and the floor and breaker apply. The
 * fixture builds each Guard over a ledger Store, a service floor and a FakeClock, and records
 * results itself as the directive loop would.
 */
#include "command/guard.h"

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "signer.h"
#include "support/temp_dir.h"
#include "support/test_build.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using command::Decision;
using command::Guard;
using command::ObservedProcess;
using command::SignedDirective;
using command::testing::anchorPair;
using command::testing::signedBy;

// This is the start time that directives sign and that most fake processes report. Target matching
// needs the two to be equal.
constexpr std::int64_t kStart = 1'765'000'050'000;
constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

// What a decision says, in one word: "proceed", "replay:<message>" or the
// refusal message.
std::string outcome(const Decision& d) {
  // Counts how many outcomes are set. Any count other than one returns a string that matches no
  // expected value, so a malformed Decision fails the assertion.
  const int set = (d.proceed ? 1 : 0) + (d.replay ? 1 : 0) + (d.refusal ? 1 : 0);
  if (set != 1) {
    return "not exactly one outcome";
  }
  if (d.proceed) {
    return "proceed";
  }
  if (d.replay) {
    return "replay:" + d.replay->Message;
  }
  return d.refusal->Message;
}

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() { guard = makeGuard(command::NewMemStore()); }

  // The floor protects PIDs up to 4 and any process named lsass.exe. Its critical entries are
  // "sql" and "path:/opt/db". The guard shares the fixture clock with the floor's breaker.
  std::unique_ptr<Guard> makeGuard(std::unique_ptr<command::Store> ledger) {
    auto anchor = command::anchorFromText(bw::testing::kTestAnchorPublicBase64);
    EXPECT_TRUE(anchor.has_value());
    return std::make_unique<Guard>(
        *anchor, "agent-1", std::move(ledger),
        command::serviceFloor([](std::int64_t pid, std::string_view name) { return pid <= 4 || name == "lsass.exe"; },
                              {"sql", "path:/opt/db"}, clock),
        std::nullopt, &clock);
  }

  // Expiry is ten minutes after the fixture clock, and the target defaults to PID 100 with start
  // kStart and name "worker", so a plain call matches process 100.
  SignedDirective directive(std::string id, std::int64_t epoch, std::uint64_t counter, std::string action = "kill",
                            std::int64_t pid = 100) {
    SignedDirective d{.DirectiveID = std::move(id),
                      .TargetAgentGUID = "agent-1",
                      .EnrollEpoch = epoch,
                      .Counter = counter,
                      .Nonce = "n",
                      .IssuedAt = "2026-01-01T00:00:00Z",
                      .Expiry = "2026-01-01T00:10:00Z",
                      .Action = std::move(action),
                      .Args = {},
                      .Target = {.PID = pid, .StartTimeUnixMs = kStart, .ImageSha256 = {}, .Name = "worker"},
                      .Sig = {}};
    return signedBy(anchorPair(), std::move(d));
  }

  std::string handle(const SignedDirective& d) { return outcome(guard->Handle(resolver, d)); }

  // Records what the directive loop would record after the decision.
  std::string handleAndRecord(const SignedDirective& d) {
    // A refusal is recorded as it is and a proceed is recorded as OK with "done". A replay records
    // nothing, so a later delivery of the same id replays whatever was stored first.
    const Decision decision = guard->Handle(resolver, d);
    if (decision.refusal) {
      EXPECT_TRUE(guard->ledger().RecordResult(d.DirectiveID, *decision.refusal).has_value());
    } else if (decision.proceed) {
      EXPECT_TRUE(guard->ledger().RecordResult(d.DirectiveID, {true, d.Action, "done"}).has_value());
    }
    return outcome(decision);
  }

  command::CounterState counter() { return guard->ledger().Counter().value(); }

  FakeClock clock;  // 2026-01-01T00:00:00Z
  std::map<std::int64_t, ObservedProcess> processes = {
      {100, {.Found = true, .CreatedMs = kStart, .Name = "worker", .ExePath = "/usr/bin/worker", .Publisher = {}}},
      {101, {.Found = true, .CreatedMs = kStart, .Name = "mysqld", .ExePath = "/usr/sbin/mysqld", .Publisher = {}}},
      {102, {.Found = true, .CreatedMs = kStart, .Name = "server", .ExePath = "/OPT/DB/bin/server", .Publisher = {}}},
      {103, {.Found = true, .CreatedMs = kStart, .Name = "lsass.exe", .ExePath = {}, .Publisher = {}}},
      {104, {.Found = true, .CreatedMs = 0, .Name = "hidden", .ExePath = {}, .Publisher = {}}},
      {105, {.Found = true, .CreatedMs = kStart + 1, .Name = "worker", .ExePath = {}, .Publisher = {}}},
  };
  std::vector<std::int64_t> resolved;
  // Logs every PID looked up, so tests can tell whether target resolution ran. An unknown PID
  // yields a default-constructed ObservedProcess.
  command::TargetResolver resolver = [this](std::int64_t pid) {
    resolved.push_back(pid);
    const auto found = processes.find(pid);
    return found == processes.end() ? ObservedProcess{} : found->second;
  };
  std::unique_ptr<Guard> guard;
};

TEST_F(GuardTest, TestAnchorAcceptsADirectiveSignedWithItsSecretKey) {
  EXPECT_EQ(handle(directive("d-1", 0, 1)), "proceed");
  // {0, 1} is epoch 0 with last counter 1: a proceed spends its counter.
  EXPECT_EQ(counter(), (command::CounterState{0, 1}));
  EXPECT_EQ(resolved, std::vector<std::int64_t>{100});
}

TEST_F(GuardTest, VerifyRefusalsCarryTheActionAndTheWord) {
  // The nonce changes after signing, so the signature no longer verifies. The refusal still
  // carries the directive's action, "suspend".
  SignedDirective forged = directive("d-1", 0, 1, "suspend");
  forged.Nonce = "changed";
  const Decision d = guard->Handle(resolver, forged);
  ASSERT_TRUE(d.refusal.has_value());
  EXPECT_EQ(*d.refusal, (command::Result{false, "suspend", "COMMAND_BAD_SIG"}));
  SignedDirective other = directive("d-2", 0, 1);
  other.TargetAgentGUID = "agent-2";
  EXPECT_EQ(handle(signedBy(anchorPair(), other)), "COMMAND_WRONG_TARGET");
  SignedDirective late = directive("d-3", 0, 1);
  // Expiry sits exactly 10 minutes ahead, so one nanosecond more puts the directive past it.
  clock.advance(10min + 1ns);
  EXPECT_EQ(handle(late), "COMMAND_EXPIRED");
  // None of these spent a counter or looked for a process.
  EXPECT_EQ(counter(), (command::CounterState{0, 0}));
  EXPECT_TRUE(resolved.empty());
}

TEST_F(GuardTest, ExpiryExactlyNowPasses) {
  clock.advance(10min);
  EXPECT_EQ(handle(directive("d-1", 0, 1)), "proceed");
}

// The expiry check reads the wall clock as it is now: stepped forward a day
// a fresh directive has expired, stepped back it is valid again.
TEST_F(GuardTest, ExpiryUsesTheWallClockAfterSteps) {
  const SysTime issued = clock.now();
  clock.setWall(issued + 24h);
  EXPECT_EQ(handle(directive("d-1", 0, 1)), "COMMAND_EXPIRED");
  clock.setWall(issued - 24h);
  EXPECT_EQ(handle(directive("d-2", 0, 1)), "proceed");
}

TEST_F(GuardTest, RecordedResultsAreReplayedWhateverTheNewDelivery) {
  EXPECT_EQ(handleAndRecord(directive("d-1", 0, 1)), "proceed");
  EXPECT_EQ(handleAndRecord(directive("d-1", 0, 1)), "replay:done");
  // A new counter and an unparsable signature still replay. The ledger lookup by id comes before
  // verification and spends nothing, so the counter stays {0, 1}.
  SignedDirective resent = directive("d-1", 0, 7);
  resent.Sig = "not even Base64";
  EXPECT_EQ(handleAndRecord(resent), "replay:done");
  EXPECT_EQ(counter(), (command::CounterState{0, 1}));
  // A recorded refusal is replayed too.
  SignedDirective stale = directive("d-2", -1, 9);
  EXPECT_EQ(handleAndRecord(stale), "COMMAND_STALE_EPOCH");
  EXPECT_EQ(handleAndRecord(directive("d-2", 5, 9)), "replay:COMMAND_STALE_EPOCH");
  EXPECT_EQ(counter(), (command::CounterState{0, 1}));
}

TEST_F(GuardTest, EpochAndCounter) {
  struct Step {
    std::int64_t epoch;
    std::uint64_t counter;
    std::string expected;
    command::CounterState after;
  };
  constexpr std::int64_t kMaxEpoch = std::numeric_limits<std::int64_t>::max();
  // Within one epoch a counter must be strictly greater than the last one, and the comparison is
  // unsigned. A higher epoch starts over and stores its counter. A lower epoch is stale whatever
  // its counter. A refusal changes no state: with ledger {1, max}, the step {kMaxEpoch, 0} is
  // refused and leaves {1, max}, and the next step {kMaxEpoch, 1} is then accepted.
  const Step steps[] = {
      {0, 0, "COMMAND_COUNTER_REPLAY", {0, 0}},  // a fresh ledger needs counter 1 or more
      {-1, 5, "COMMAND_STALE_EPOCH", {0, 0}},
      {std::numeric_limits<std::int64_t>::min(), kMaxCounter, "COMMAND_STALE_EPOCH", {0, 0}},
      {0, 1, "proceed", {0, 1}},
      {0, 1, "COMMAND_COUNTER_REPLAY", {0, 1}},  // the same directive again under a new id
      {0, 1000, "proceed", {0, 1000}},
      {0, 999, "COMMAND_COUNTER_REPLAY", {0, 1000}},
      {1, 1, "proceed", {1, 1}},  // a new epoch starts over
      {0, 5000, "COMMAND_STALE_EPOCH", {1, 1}},
      {1, (std::uint64_t{1} << 63) - 1, "proceed", {1, (std::uint64_t{1} << 63) - 1}},
      {1, std::uint64_t{1} << 63, "proceed", {1, std::uint64_t{1} << 63}},  // compared unsigned
      {1, kMaxCounter, "proceed", {1, kMaxCounter}},
      {1, kMaxCounter, "COMMAND_COUNTER_REPLAY", {1, kMaxCounter}},
      {kMaxEpoch, 0, "COMMAND_COUNTER_REPLAY", {1, kMaxCounter}},  // refused: the epoch is not taken either
      {kMaxEpoch, 1, "proceed", {kMaxEpoch, 1}},
  };
  int id = 0;
  for (const Step& s : steps) {
    const std::string name = "d-" + std::to_string(++id);
    EXPECT_EQ(handle(directive(name, s.epoch, s.counter, "resume")), s.expected) << name;
    EXPECT_EQ(counter(), s.after) << name;
  }
}

TEST_F(GuardTest, TargetIdentity) {
  struct Case {
    std::string action;
    std::int64_t pid;
    std::string expected;
    bool resolves;
  };
  // Mismatches resolve the PID and then refuse. Node actions never call the resolver.
  const Case cases[] = {
      {"kill", 999, "COMMAND_TARGET_MISMATCH", true},      // gone
      {"kill", 105, "COMMAND_TARGET_MISMATCH", true},      // same pid, started at another time
      {"suspend", 104, "COMMAND_TARGET_MISMATCH", true},   // creation time unreadable
      {"host-isolate", 0, "proceed", false},               // node actions aim at no process
      {"un-isolate", -5, "proceed", false},
      {"resume", 100, "proceed", true},
  };
  std::uint64_t counter = 0;
  for (const Case& c : cases) {
    resolved.clear();
    const std::string id = c.action + std::to_string(c.pid);
    // The counter rises by one for every case, refused or not, because the counter is saved before
    // the target is compared.
    EXPECT_EQ(handle(directive(id, 0, ++counter, c.action, c.pid)), c.expected) << id;
    EXPECT_EQ(resolved, c.resolves ? std::vector<std::int64_t>{c.pid} : std::vector<std::int64_t>{}) << id;
    EXPECT_EQ(this->counter().LastCounter, counter) << id << ": the counter is spent";
  }
  // The unreadable creation time is refused even when the fleet signed 0.
  SignedDirective zero = directive("zero", 0, ++counter, "kill", 104);
  // The signed start is 0, matching what PID 104 reports, and the directive is still refused. A
  // creation time of 0 counts as unreadable, never as equal.
  zero.Target.StartTimeUnixMs = 0;
  EXPECT_EQ(handle(signedBy(anchorPair(), zero)), "COMMAND_TARGET_MISMATCH");
  // Re-sending a refused target's counter is a replay.
  EXPECT_EQ(handle(directive("again", 0, counter, "kill", 100)), "COMMAND_COUNTER_REPLAY");
}

TEST_F(GuardTest, FloorAndBreaker) {
  std::uint64_t n = 0;
  const auto next = [&](std::string action, std::int64_t pid) {
    ++n;
    return handle(directive("d-" + std::to_string(n), 0, n, std::move(action), pid));
  };
  // Floor refusals and the uncovered "suspend" take no breaker slot, so the five kills that follow
  // fill the window from t=0 to t=4.
  EXPECT_EQ(next("kill", 101), "COMMAND_FLOOR_PROTECTED");  // "sql" in mysqld
  EXPECT_EQ(next("kill", 102), "COMMAND_FLOOR_PROTECTED");  // path:/opt/db
  EXPECT_EQ(next("kill", 103), "COMMAND_FLOOR_PROTECTED");  // the protected test
  EXPECT_EQ(next("suspend", 101), "proceed");              // not a response action
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(next("kill", 100), "proceed") << i;
    clock.advance(1s);
  }
  EXPECT_EQ(next("kill", 100), "RESPONSE_CIRCUIT_OPEN");
  EXPECT_EQ(next("host-isolate", 0), "RESPONSE_CIRCUIT_OPEN");
  // Setting the wall clock back does not lift the block early (the
  // directives' expiry is still ahead of the clock).
  clock.setWall(clock.now() - 1h);
  clock.advance(54s);
  EXPECT_EQ(next("kill", 100), "RESPONSE_CIRCUIT_OPEN");
  clock.advance(1s);
  EXPECT_EQ(next("kill", 100), "proceed");
}

// A ledger whose operations fail on demand.
class FailingLedger final : public command::Store {
 public:
  // Each flag makes one operation fail with a store error message. RecordResult and Close pass
  // straight through.
  bool failSeen = false, failCounter = false, failSave = false;
  // The wrapped memory store holds the real state, so tests can read and seed it past the failure
  // switches.
  std::unique_ptr<command::Store> inner = command::NewMemStore();

  bw::Result<std::optional<command::Result>> SeenResult(std::string_view id) override {
    if (failSeen) {
      return fail("database is locked");
    }
    return inner->SeenResult(id);
  }
  bw::Result<void> RecordResult(std::string_view id, const command::Result& r) override {
    return inner->RecordResult(id, r);
  }
  bw::Result<command::CounterState> Counter() override {
    if (failCounter) {
      return fail("disk I/O error");
    }
    return inner->Counter();
  }
  bw::Result<void> SaveCounter(const command::CounterState& s) override {
    if (failSave) {
      return fail("attempt to write a readonly database");
    }
    return inner->SaveCounter(s);
  }
  bw::Result<void> Close() override { return {}; }
};

TEST_F(GuardTest, LedgerFailures) {
  auto owned = std::make_unique<FailingLedger>();
  FailingLedger& ledger = *owned;
  guard = makeGuard(std::move(owned));
  // d-1 is seeded as already done, so it would replay if SeenResult could be read.
  ASSERT_TRUE(ledger.inner->RecordResult("d-1", {true, "kill", "done"}).has_value());

  ledger.failSeen = true;  // not a refusal: handled as new
  // Counter 1 is spent here, because the lookup failure is ignored rather than refused.
  EXPECT_EQ(handle(directive("d-1", 0, 1)), "proceed");
  ledger.failSeen = false;

  ledger.failCounter = true;
  // A failed counter read becomes a refusal whose message is the store's error.
  EXPECT_EQ(handle(directive("d-2", 0, 2)), "disk I/O error");
  ledger.failCounter = false;

  ledger.failSave = true;
  EXPECT_EQ(handle(directive("d-3", 0, 3)), "attempt to write a readonly database");
  ledger.failSave = false;
  // The counter is still {0, 1}: neither d-2 nor d-3 saved anything. That lets d-3 with counter 3
  // proceed on its retry.
  EXPECT_EQ(ledger.inner->Counter().value(), (command::CounterState{0, 1}));
  EXPECT_EQ(handle(directive("d-3", 0, 3)), "proceed");
}

TEST(GuardRestart, SqliteLedgerRemembersAcrossRestarts) {
  testing::TempDir dir;
  FakeClock clock;
  const auto build = [&] {
    // The guard is backed by a SQLite file in the temp dir, with a predicate that protects
    // nothing.
    auto guard = command::newServiceGuard(bw::testing::kTestAnchorPublicBase64, "agent-1", dir / "command.db", {},
                                          [](std::int64_t, std::string_view) { return false; }, clock);
    EXPECT_TRUE(guard.has_value());
    return std::move(*guard);
  };
  const auto resolver = [](std::int64_t) {
    return ObservedProcess{.Found = true, .CreatedMs = kStart, .Name = "w", .ExePath = {}, .Publisher = {}};
  };
  const auto make = [](std::string id, std::int64_t epoch, std::uint64_t counter) {
    return signedBy(anchorPair(),
                    SignedDirective{.DirectiveID = std::move(id),
                                    .TargetAgentGUID = "agent-1",
                                    .EnrollEpoch = epoch,
                                    .Counter = counter,
                                    .Nonce = {},
                                    .IssuedAt = {},
                                    .Expiry = "2026-01-01T00:10:00Z",
                                    .Action = "kill",
                                    .Args = {},
                                    .Target = {.PID = 100, .StartTimeUnixMs = kStart, .ImageSha256 = {}, .Name = {}},
                                    .Sig = {}});
  };
  {
    auto guard = build();
    ASSERT_TRUE(guard->Handle(resolver, make("d-1", 3, 10)).proceed);
    // The result is recorded by hand, and Close flushes it before the second guard opens the same
    // file.
    ASSERT_TRUE(guard->ledger().RecordResult("d-1", {false, "kill", "process actions are only supported on Windows"})
                    .has_value());
    ASSERT_TRUE(guard->ledger().Close().has_value());
  }
  auto guard = build();
  // After the restart: d-1 replays its stored message, counter 10 under a new id is a replay,
  // epoch 2 is below the stored epoch 3, and counter 11 is accepted.
  EXPECT_EQ(outcome(guard->Handle(resolver, make("d-1", 3, 10))),
            "replay:process actions are only supported on Windows");
  EXPECT_EQ(outcome(guard->Handle(resolver, make("d-2", 3, 10))), "COMMAND_COUNTER_REPLAY");
  EXPECT_EQ(outcome(guard->Handle(resolver, make("d-3", 2, 99))), "COMMAND_STALE_EPOCH");
  EXPECT_EQ(outcome(guard->Handle(resolver, make("d-4", 3, 11))), "proceed");
  EXPECT_TRUE(guard->ledger().Close().has_value());
}

TEST(ServiceGuard, NoGuardWithoutAPinnedAnchor) {
  testing::TempDir dir;
  // No anchor is given, so construction fails with COMMAND_NO_ANCHOR and the ledger file is never
  // created.
  auto guard = command::NewServiceGuard("agent-1", dir / "command.db", {}, nullptr);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(command::word(guard.error()), "COMMAND_NO_ANCHOR");
  EXPECT_FALSE(std::filesystem::exists(dir / "command.db"));
}

}  // namespace
}  // namespace bw
