// The fleet directive loop, pass by pass on a fake clock, against a fake
// fleet, a real history store and the command guard with the test anchor
// over a real SQLite ledger.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../command/signer.h"
#include "command/ledger.h"
#include "core/clock.h"
#include "server/directive_loop.h"
#include "support/fleet_server.h"
#include "support/temp_dir.h"
#include "support/test_build.h"

namespace bw::server {
namespace {

using command::testing::anchorPair;
using command::testing::signedBy;
using command::testing::strangerPair;
using subscriber::ConnectionsDirective;

// Creation time shared by the fake processes and by every directive's claimed target; process 102
// is kStartMs + 5, so a directive aimed at it with kStartMs no longer matches the process it
// names.
constexpr std::int64_t kStartMs = 1'765'000'050'000;

// Copies each field of a signed command directive into the wire form the fleet delivers,
// flattening Target into TargetIdentity; Sig is carried over unchanged, so whether the fields
// still match the signature is left for the guard to judge.
subscriber::SignedAction wireOf(const command::SignedDirective& d) {
  return subscriber::SignedAction{
      .DirectiveID = d.DirectiveID,
      .TargetAgentGUID = d.TargetAgentGUID,
      .EnrollEpoch = d.EnrollEpoch,
      .Counter = d.Counter,
      .Nonce = d.Nonce,
      .IssuedAt = d.IssuedAt,
      .Expiry = d.Expiry,
      .Action = d.Action,
      .Args = d.Args,
      .TargetIdentity = {.PID = d.Target.PID,
                         .StartTimeUnixMs = d.Target.StartTimeUnixMs,
                         .ImageSha256 = d.Target.ImageSha256,
                         .Name = d.Target.Name},
      .Sig = d.Sig,
  };
}

// Records every fleet call as one line of text.
struct FakeFleet {
  // Guards documents, calls and fetches, because in the run test the loop fetches on its own
  // thread while the test thread reads the count.
  std::mutex mu;
  // Each fetch pops the front entry, which is a document, an empty optional (no document, no
  // error) or an error.
  std::deque<Result<std::optional<ConnectionsDirective>>> documents;  // empty: fetch fails
  // Every fleet call in the order made, drained by take().
  std::vector<std::string> calls;
  // Counts every fetch, failed ones included; the run test polls it to tell when a pass has
  // started.
  int fetches = 0;
  // When set, the upload is still recorded but returns an error, so tests can count attempts
  // separately from successes.
  bool failConnections = false;
  bool failProcesses = false;

  // Queues a successful fetch that carries this document.
  void push(ConnectionsDirective doc) {
    std::lock_guard lock(mu);
    documents.emplace_back(std::optional<ConnectionsDirective>(std::move(doc)));
  }
  // Queues a fetch that fails with this message.
  void pushError(std::string message) {
    std::lock_guard lock(mu);
    documents.emplace_back(fail(std::move(message)));
  }
  // Returns the calls since the last take and clears them, so each expectation sees only what the
  // latest pass did.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  // Builds the function table the loop uses for all fleet traffic; every lambda captures this, so
  // the fake must outlive any loop holding the table, which the fixture's lifetime ensures.
  DirectiveFleet link() {
    return DirectiveFleet{
        .fetch = [this](const Context&, https::Session&) -> Result<std::optional<ConnectionsDirective>> {
          std::lock_guard lock(mu);
          ++fetches;
          // Once the queued entries run out, every further fetch fails, so a test only has to
          // queue what its passes should receive.
          if (documents.empty()) {
            return fail("connections-pending HTTP 503");
          }
          auto next = std::move(documents.front());
          documents.pop_front();
          return next;
        },
        .uploadConnections = [this](const Context&, https::Session&,
                                    const collect::ConnectionsSnapshot&) -> Result<void> {
          // Noted before the failure check, so a failed upload still shows up as an attempt.
          note("connections");
          if (failConnections) {
            return fail("HTTP 500: down");
          }
          return {};
        },
        .uploadProcesses = [this](const Context&, https::Session&, const collect::ProcessesResponse&) -> Result<void> {
          note("processes");
          if (failProcesses) {
            return fail("HTTP 500: down");
          }
          return {};
        },
        .uploadMetrics = [this](const Context&, https::Session&, const store::AggSample& agg) -> Result<void> {
          // The stored aggregate's timestamp is part of the line, so a test can see which sample
          // went up.
          note("metrics " + agg.TS);
          return {};
        },
        .reportAction = [this](const Context&, https::Session&, const std::string& id, bool ok,
                               const std::string& message) { note(fmt::format("action {} {} {}", id, ok, message)); },
        .reportSigned = [this](const Context&, https::Session&, const std::string& id, bool ok,
                               const std::string& message) { note(fmt::format("signed {} {} {}", id, ok, message)); },
    };
  }
};

// An enrolled subscriber whose GUID, agent-1, is the one every signedDirective targets; the base
// URL reappears in the expected isolate call.
config::Record enrolledRecord() {
  config::Record record = config::Defaults();
  record.Subscriber = config::Subscriber{};
  record.Subscriber->Enrolled = true;
  record.Subscriber->AgentGUID = "agent-1";
  record.Subscriber->ApiBaseURL = "https://fleet.example.test/base";
  record.Subscriber->BusinessCriticalProcesses = {"sql"};
  return record;
}

class DirectiveLoopTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and dir is declared first, so its path already exists
  // when cfg and store are opened under it.
  DirectiveLoopTest()
      : cfg(enrolledRecord(), dir.path() / "config.json"), store(store::Store::Open(dir.path() / "history.db").value()) {}

  // Each call opens a new guard over the same command.db, so guards built one after another in a
  // test share one ledger; value() assumes the build succeeds.
  BuiltGuard guard() {
    return buildCommandGuardWith(cfg, bw::testing::kTestAnchorPublicBase64, dir.path() / "command.db", clock).value();
  }

  // Wires the fakes in; the callbacks reach through this to applied, check, processes and fleet,
  // so a test can reassign applied or check before building the loop.
  DirectiveDeps deps() {
    return DirectiveDeps{
        .fleet = fleet.link(),
        .store = store,
        .clock = clock,
        .connections = [](const collect::TagMap&) { return collect::ConnectionsSnapshot{}; },
        .processes = [](const collect::BlockedSet&) { return collect::ProcessesResponse{}; },
        .apply = [this](std::string_view action, std::int64_t pid, std::string_view name) {
          // Recorded before running, so the expected order is the apply line first and then its
          // report.
          fleet.note(fmt::format("apply {} {} {}", action, pid, name));
          // By default this is the real enforce::Apply, which is why tests build expected reports
          // from enforce::Apply's own Message instead of fixed text.
          return applied(action, pid, name);
        },
        .applyChecked = {},
        .processActionsSigned = false,
        .isolate = [this](std::string_view base) {
          fleet.note(fmt::format("isolate {}", base));
          // Always fails with a fixed message, so a host-isolate directive never isolates anything
          // here.
          return enforce::Result{.OK = false, .Action = "host-isolate", .PID = 0, .ExePath = {},
                                 .Message = "host isolation is only supported on Windows"};
        },
        .unIsolate = [this] {
          fleet.note("un-isolate");
          // Always succeeds with "released", the text the restart test expects to be re-reported
          // from the ledger.
          return enforce::Result{.OK = true, .Action = "un-isolate", .PID = 0, .ExePath = {}, .Message = "released"};
        },
        .apiBaseURL = cfg.view()->Subscriber->ApiBaseURL,
        .resolveTarget = [this](std::int64_t pid) {
          // An unknown PID yields a default-constructed ObservedProcess.
          const auto found = processes.find(pid);
          return found == processes.end() ? command::ObservedProcess{} : found->second;
        },
        .applyHealth = [this](std::vector<config::WatchSvc> services, std::vector<config::WatchTask> tasks,
                              std::int64_t poll) {
          // Records only the counts and the poll period, which is enough to tell which
          // configuration arrived.
          fleet.note(fmt::format("health {} {} {}", services.size(), tasks.size(), poll));
        },
        .update = UpdateSteps{.check = [this](const Context& ctx) { return check(ctx); },
                              .apply = [this](const updater::Result&) -> Result<void> {
                                fleet.note("update apply");
                                return {};
                              }},
    };
  }

  // Counter is pre-incremented, so the directives of one test get 1, 2, 3 and so on; a test that
  // edits a field signs the result again with the anchor key, so only the edited field can cause a
  // refusal. Expiry is ten minutes after IssuedAt.
  command::SignedDirective signedDirective(std::string id, std::string action, std::int64_t pid = 100) {
    return signedBy(anchorPair(),
                    command::SignedDirective{.DirectiveID = std::move(id),
                                             .TargetAgentGUID = "agent-1",
                                             .EnrollEpoch = 1,
                                             .Counter = ++counter,
                                             .Nonce = "n",
                                             .IssuedAt = "2026-01-01T00:00:00Z",
                                             .Expiry = "2026-01-01T00:10:00Z",
                                             .Action = std::move(action),
                                             .Args = {},
                                             .Target = {.PID = pid, .StartTimeUnixMs = kStartMs, .ImageSha256 = {},
                                                        .Name = "worker"},
                                             .Sig = {}});
  }

  // Declared first so that it is built before the members that open files under it.
  bw::testing::TempDir dir;
  config::Config cfg;
  store::Store store;
  FakeClock clock;  // 2026-01-01T00:00:00Z
  FakeFleet fleet;
  std::uint64_t counter = 0;
  // PID 100 matches the default directive target exactly, 101 is another name with the same
  // creation time, and 102 differs from the claimed target only by its creation time.
  std::map<std::int64_t, command::ObservedProcess> processes = {
      {100, {.Found = true, .CreatedMs = kStartMs, .Name = "worker", .ExePath = "/usr/bin/worker", .Publisher = {}}},
      {101, {.Found = true, .CreatedMs = kStartMs, .Name = "mysqld", .ExePath = "/usr/sbin/mysqld", .Publisher = {}}},
      {102, {.Found = true, .CreatedMs = kStartMs + 5, .Name = "worker", .ExePath = {}, .Publisher = {}}},
  };
  // Default action runner; a test can replace it to fake an outcome, as the block-network test
  // does.
  std::function<enforce::Result(std::string_view, std::int64_t, std::string_view)> applied =
      [](std::string_view action, std::int64_t pid, std::string_view name) {
        return enforce::Apply(action, pid, name);
      };
  // Default update check: an empty updater::Result, returned without blocking.
  std::function<Result<updater::Result>(const Context&)> check = [](const Context&) -> Result<updater::Result> {
    return updater::Result{};
  };
};

// ---- Pacing and uploads -------------------------------------------------------------

TEST_F(DirectiveLoopTest, UploadsOnTheFirstPassThenAfterTheUploadIntervalOrWhenAsked) {
  // One stored aggregate gives the metrics upload a sample, named by its timestamp in the expected
  // line.
  ASSERT_TRUE(store.InsertAgg("2026-01-01T00:00:00Z", 10, 20, 30, 40).has_value());
  DirectiveLoop loop(deps(), guard());
  const std::vector<std::string> all = {"connections", "processes", "metrics 2026-01-01T00:00:00Z"};
  struct Step {
    std::chrono::seconds after;
    bool refresh;
    std::vector<std::string> uploads;
  };
  // With the default 900 s upload interval, uploads go at 0 s and 900 s but not at 300 s or 600 s;
  // at 1200 s RefreshConnections forces one early, and at 1500 s nothing is due.
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), false, all},    // first pass
      {std::chrono::seconds(300), false, {}},   // 300 s
      {std::chrono::seconds(300), false, {}},   // 600 s
      {std::chrono::seconds(300), false, all},  // 900 s: the fourth pass
      {std::chrono::seconds(300), true, all},   // asked for
      {std::chrono::seconds(300), false, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].after);
    // Every pass needs a queued document; without one the fetch fails and the pass uploads
    // nothing.
    fleet.push(ConnectionsDirective{.RefreshConnections = steps[i].refresh});
    EXPECT_TRUE(loop.pass(Context{})) << i;
    EXPECT_EQ(fleet.take(), steps[i].uploads) << "pass " << i;
  }
}

// A failed connections upload makes the next pass 300 s later send both snapshots again; at 600 s
// nothing is sent, because the failed processes upload at 300 s does not bring a retry by itself.
TEST_F(DirectiveLoopTest, AFailedConnectionsUploadIsTriedAgainOnTheNextPass) {
  DirectiveLoop loop(deps(), guard());
  fleet.failConnections = true;
  fleet.push({});
  loop.pass(Context{});
  EXPECT_EQ(fleet.take(), (std::vector<std::string>{"connections", "processes"}));
  fleet.failConnections = false;
  fleet.failProcesses = true;  // not repeated early on its own account
  clock.advance(std::chrono::seconds(300));
  fleet.push({});
  loop.pass(Context{});
  EXPECT_EQ(fleet.take(), (std::vector<std::string>{"connections", "processes"}));
  clock.advance(std::chrono::seconds(300));
  fleet.push({});
  loop.pass(Context{});
  EXPECT_TRUE(fleet.take().empty());
}

TEST_F(DirectiveLoopTest, PacingComesFromTheDocumentWhenAtLeastOneAndIsClamped) {
  DirectiveLoop loop(deps(), guard());
  struct Case {
    std::int64_t check, upload;
    std::chrono::seconds wantCheck, wantUpload;
  };
  // The cases run in turn on one loop: 0 still shows the initial 300 s and 900 s, a negative value
  // leaves the previous case's 30 s and 60 s in place, 1 is accepted as it stands, and the largest
  // int64 is cut down to kMaxOutsidePeriod.
  const std::vector<Case> cases = {
      {0, 0, std::chrono::seconds(300), std::chrono::seconds(900)},
      {30, 60, std::chrono::seconds(30), std::chrono::seconds(60)},
      {-5, -1, std::chrono::seconds(30), std::chrono::seconds(60)},
      {1, 1, std::chrono::seconds(1), std::chrono::seconds(1)},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), kMaxOutsidePeriod,
       kMaxOutsidePeriod},
  };
  for (const auto& c : cases) {
    fleet.push(ConnectionsDirective{.UploadIntervalSec = c.upload, .CheckIntervalSec = c.check});
    loop.pass(Context{});
    EXPECT_EQ(loop.checkInterval(), c.wantCheck) << c.check;
    EXPECT_EQ(loop.uploadInterval(), c.wantUpload) << c.upload;
  }
}

TEST_F(DirectiveLoopTest, AFailedFetchChangesNothingAndUploadsNothing) {
  ASSERT_TRUE(store.SetTags("keep.example", {"mine"}).has_value());
  ASSERT_TRUE(store.SetRules({store::Rule{"host", "keep.example", {"kept"}}}).has_value());
  DirectiveLoop loop(deps(), guard());
  // A first good pass sets the check interval to 30 s, the value the failed passes must leave
  // alone.
  fleet.push(ConnectionsDirective{.CheckIntervalSec = 30});
  loop.pass(Context{});
  fleet.take();
  // That first document carried no rules, and a document without rules clears them, so the rule is
  // put back before the failing passes begin.
  ASSERT_TRUE(store.SetRules({store::Rule{"host", "keep.example", {"kept"}}}).has_value());
  fleet.pushError("connections-pending HTTP 500");  // then an empty queue: the next fetch fails too
  // The queued error fails the fetch, and the next pass fails again on the now empty queue.
  EXPECT_FALSE(loop.pass(Context{}));
  EXPECT_FALSE(loop.pass(Context{}));
  fleet.documents.emplace_back(std::optional<ConnectionsDirective>{});  // no document, no error
  // A fetch that returns no document and no error still counts as a failed pass and changes
  // nothing.
  EXPECT_FALSE(loop.pass(Context{}));
  EXPECT_TRUE(fleet.take().empty());
  EXPECT_EQ(loop.checkInterval(), std::chrono::seconds(30));
  EXPECT_EQ(store.GetRules().size(), 1U);
  EXPECT_EQ(store.GetTags("keep.example").value(), std::vector<std::string>{"mine"});
}

TEST_F(DirectiveLoopTest, RunKeepsTheRhythmOfTheCheckIntervalAndClosesTheLedger) {
  auto built = guard();
  bool closed = false;
  // Replaces the ledger's close callback, so the test can see that run() closes the ledger when it
  // stops.
  built.close = [&closed] { closed = true; };
  DirectiveLoop loop(deps(), std::move(built));
  fleet.push(ConnectionsDirective{.CheckIntervalSec = 30});
  // Then every fetch fails: the last pause stays in force.
  Context ctx;
  // run() loops on its own thread, sleeping on the fake clock between passes; the test drives it
  // by advancing that clock.
  std::thread runner([&] { loop.run(ctx); });
  // Polls for up to about five seconds until the loop is waiting on the clock, so the next advance
  // lands while it is asleep and not while a pass is running.
  auto waitSleeping = [&] {
    for (int i = 0; i < 5000 && clock.waiters() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(clock.waiters(), 1);
  };
  auto fetches = [&] {
    std::lock_guard lock(fleet.mu);
    return fleet.fetches;
  };
  // Advances the clock, waits until the fetch count reaches want, then waits for the loop to sleep
  // again before checking the count.
  auto advanceTo = [&](std::chrono::seconds by, int want) {
    clock.advance(by);
    for (int i = 0; i < 5000 && fetches() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waitSleeping();
    EXPECT_EQ(fetches(), want);
  };
  waitSleeping();
  EXPECT_EQ(fetches(), 1);
  // 29 s into the 30 s pause the loop is still asleep, so no new fetch has happened.
  advanceTo(std::chrono::seconds(29), 1);
  advanceTo(std::chrono::seconds(1), 2);   // the document's 30 s
  advanceTo(std::chrono::seconds(30), 3);  // a failed fetch keeps it
  advanceTo(std::chrono::seconds(30), 4);
  // Cancelling ends run(), and join waits for it, so closed is only read after run() has returned.
  ctx.cancel();
  runner.join();
  EXPECT_TRUE(closed);
}

// ---- Tags, rules, health ---------------------------------------------------------------

TEST_F(DirectiveLoopTest, TagsAreSetAndRemovedAndRulesReplacedOrCleared) {
  ASSERT_TRUE(store.SetTags("old.example", {"x"}).has_value());
  DirectiveLoop loop(deps(), guard());
  // a.example appears twice and the later list wins, leaving only crm; an empty list for
  // old.example removes its tags.
  fleet.push(ConnectionsDirective{
      .TagUpdates = {{"a.example", {"crm", "eu"}}, {"old.example", {}}, {"a.example", {"crm"}}},
      .Rules = {rules::Rule{"host", "a.example", {"crm"}}, rules::Rule{"asn", "13335", {"cdn"}}}});
  loop.pass(Context{});
  EXPECT_EQ(store.GetTags("a.example").value(), std::vector<std::string>{"crm"});
  EXPECT_TRUE(store.GetTags("old.example").value().empty());
  EXPECT_EQ(store.GetRules(), (std::vector<store::Rule>{{"host", "a.example", {"crm"}}, {"asn", "13335", {"cdn"}}}));
  // Tags persist without being repeated in the next document; only the rules are replaced or
  // cleared.
  fleet.push(ConnectionsDirective{});  // without "rules": cleared
  loop.pass(Context{});
  EXPECT_TRUE(store.GetRules().empty());
  EXPECT_EQ(store.GetTags("a.example").value(), std::vector<std::string>{"crm"});
}

TEST_F(DirectiveLoopTest, HealthConfigurationsReachTheEngineOnlyWhenPresentAndWellFormed) {
  DirectiveLoop loop(deps(), guard());
  // Only an object whose watchedServices and watchedTasks are arrays reaches the engine; an empty
  // string, null, a string, a number, an array or a non-array watchedServices is skipped. An
  // omitted healthPollSeconds arrives as 0.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"null", {}},
      {"\"text\"", {}},
      {"42", {}},
      {"[]", {}},
      {R"({"watchedServices":"x"})", {}},
      {R"({"watchedServices":[],"watchedTasks":[]})", {"health 0 0 0"}},
      {R"({"watchedServices":[{"name":"Spooler","severity":"high"}],"watchedTasks":[{"name":"Backup",)"
       R"("severity":"medium","maxRunAgeMinutes":60}],"healthPollSeconds":120})",
       {"health 1 1 120"}},
  };
  for (const auto& [raw, want] : cases) {
    fleet.push(ConnectionsDirective{.RefreshConnections = false, .HealthConfig = raw});
    clock.advance(std::chrono::seconds(1));
    loop.pass(Context{});
    std::vector<std::string> health;
    // Uploads and other calls of the pass are filtered out, leaving only the health lines to
    // compare.
    for (auto& call : fleet.take()) {
      if (call.starts_with("health")) {
        health.push_back(call);
      }
    }
    EXPECT_EQ(health, want) << raw;
  }
}

// ---- Unsigned actions -------------------------------------------------------------------

TEST_F(DirectiveLoopTest, UnsignedActionsRunInOrderAndDestructiveWordsAreRefused) {
  DirectiveLoop loop(deps(), guard());
  std::vector<subscriber::ProcessActionDirective> actions;
  std::vector<std::string> want;
  // Without a signature each of these seven words is refused with COMMAND_UNSIGNED and never
  // reaches apply.
  for (const char* word : {"kill", "host-isolate", "un-isolate", "session-logoff", "disable-account",
                           "quarantine-file", "session-disconnect"}) {
    actions.push_back({std::string("u-") + word, 4242, word, "worker"});
    want.push_back(fmt::format("action u-{} false COMMAND_UNSIGNED", word));
  }
  // Capitalised Kill is not a destructive word, so it goes to apply, whose report is the
  // unknown-action message.
  actions.push_back({"u-Kill", 4242, "Kill", "worker"});
  want.insert(want.end(), {"apply Kill 4242 worker", "action u-Kill false unknown action"});
  // PID 1 named systemd goes through the same apply path; the expected message is whatever
  // enforce::Apply answers for it.
  actions.push_back({"u-init", 1, "suspend", "systemd"});
  want.push_back("apply suspend 1 systemd");
  want.push_back("action u-init false " + enforce::Apply("suspend", 1, "systemd").Message);
  actions.push_back({"u-susp", 4242, "suspend", "worker"});
  want.push_back("apply suspend 4242 worker");
  want.push_back("action u-susp false " + enforce::Apply("suspend", 4242, "worker").Message);
  fleet.push(ConnectionsDirective{.ProcessActions = actions});
  loop.pass(Context{});
  auto calls = fleet.take();
  // Truncates to the action lines, dropping the first pass's uploads that follow them.
  calls.resize(want.size());  // the first pass's uploads follow
  EXPECT_EQ(calls, want);
}

// Native response switched on: the five process words must arrive signed,
// signed ones reach the checked action with the creation time the guard
// compared, and all five meet the floor and the breaker.
TEST_F(DirectiveLoopTest, WithNativeResponseProcessWordsMustBeSignedAndMeetTheFloor) {
  // Switching on signed process actions sends signed ones to applyChecked, which records the
  // creation time it was given.
  DirectiveDeps d = deps();
  d.processActionsSigned = true;
  d.applyChecked = [this](std::string_view action, std::int64_t pid, std::string_view name, std::int64_t createdMs) {
    fleet.note(fmt::format("checked {} {} {} {}", action, pid, name, createdMs));
    return enforce::Result{.OK = true, .Action = std::string(action), .PID = pid, .ExePath = {}, .Message = "done"};
  };
  // This guard is built with a floor that uses enforce::IsProtected and also covers process
  // actions, which the other tests' guards do not.
  DirectiveLoop loop(std::move(d),
                     buildCommandGuardWith(cfg, bw::testing::kTestAnchorPublicBase64, dir.path() / "command.db", clock,
                                           GuardFloorChoice{.isProtected = enforce::IsProtected,
                                                            .coversProcessActions = true})
                         .value());
  std::vector<subscriber::ProcessActionDirective> actions;
  std::vector<std::string> want;
  // Now suspend, resume and the network words need a signature as well, while Kill still falls
  // through to apply.
  for (const char* word : {"kill", "suspend", "resume", "block-network", "unblock-network", "host-isolate"}) {
    actions.push_back({std::string("u-") + word, 4242, word, "worker"});
    want.push_back(fmt::format("action u-{} false COMMAND_UNSIGNED", word));
  }
  actions.push_back({"u-Kill", 4242, "Kill", "worker"});
  want.insert(want.end(), {"apply Kill 4242 worker", "action u-Kill false unknown action"});
  fleet.push(ConnectionsDirective{.ProcessActions = actions});
  loop.pass(Context{});
  auto calls = fleet.take();
  calls.resize(want.size());
  EXPECT_EQ(calls, want);

  std::vector<subscriber::SignedAction> wire;
  want.clear();
  for (const char* word : {"suspend", "resume", "block-network", "unblock-network", "kill"}) {
    wire.push_back(wireOf(signedDirective(std::string("s-") + word, word)));
    // The creation time passed on is kStartMs, the value resolveTarget gives for PID 100 and the
    // one the directive claims.
    want.push_back(fmt::format("checked {} 100 worker {}", word, kStartMs));
    want.push_back(fmt::format("signed s-{} true done", word));
  }
  wire.push_back(wireOf(signedDirective("s-critical", "suspend", 101)));
  // Although it is the sixth attempt, the floor refusal is reported, not the breaker's.
  want.push_back("signed s-critical false COMMAND_FLOOR_PROTECTED");
  wire.push_back(wireOf(signedDirective("s-sixth", "resume")));
  // After five accepted response actions the breaker is open, so the next one is refused.
  want.push_back("signed s-sixth false RESPONSE_CIRCUIT_OPEN");
  ::testing::internal::CaptureStdout();
  loop.applySignedActions(Context{}, wire);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fleet.take(), want);
}

TEST_F(DirectiveLoopTest, BlockNetworkThatSucceedsChangesTheBlockedList) {
  // Fakes a successful block that reports a mixed-case path, to show which path ends up in the
  // blocked list.
  applied = [](std::string_view action, std::int64_t pid, std::string_view) {
    return enforce::Result{.OK = true, .Action = std::string(action), .PID = pid, .ExePath = "/usr/bin/Worker",
                           .Message = "done"};
  };
  DirectiveLoop loop(deps(), guard());
  fleet.push(ConnectionsDirective{.ProcessActions = {{"b", 100, "block-network", "worker"}}});
  loop.pass(Context{});
  // The blocked list holds the path in lower case, though apply reported /usr/bin/Worker.
  EXPECT_EQ(store.GetBlocked().count("/usr/bin/worker"), 1U);
  fleet.push(ConnectionsDirective{.ProcessActions = {{"u", 100, "unblock-network", "worker"}}});
  loop.pass(Context{});
  EXPECT_TRUE(store.GetBlocked().empty());
}

TEST_F(DirectiveLoopTest, EvidenceSnapshotReportsFailureOnlyWhenNothingWasUploaded) {
  struct Case {
    bool failConnections, failProcesses;
    std::string report;
  };
  // The snapshot counts as uploaded if either upload succeeds; only when both fail is the failure
  // reported, carrying the upload error.
  const std::vector<Case> cases = {
      {false, false, "action ev true evidence snapshot uploaded"},
      {true, false, "action ev true evidence snapshot uploaded"},
      {false, true, "action ev true evidence snapshot uploaded"},
      {true, true, "action ev false evidence snapshot upload failed: HTTP 500: down"},
  };
  for (const auto& c : cases) {
    // A new loop each case, so every case starts from its first pass.
    DirectiveLoop loop(deps(), guard());
    fleet.failConnections = c.failConnections;
    fleet.failProcesses = c.failProcesses;
    fleet.push(ConnectionsDirective{.ProcessActions = {{"ev", 0, "evidence-snapshot", ""}}});
    loop.pass(Context{});
    const auto calls = fleet.take();
    ASSERT_GE(calls.size(), 3U);
    EXPECT_EQ(calls[0], "connections");
    EXPECT_EQ(calls[1], "processes");
    EXPECT_EQ(calls[2], c.report);
  }
}

// The evidence snapshot at 300 s does not restart the upload interval: the regular uploads still
// come at 900 s, not at 1200 s.
TEST_F(DirectiveLoopTest, EvidenceSnapshotLeavesTheLastUploadTimeAlone) {
  DirectiveLoop loop(deps(), guard());
  fleet.push({});
  loop.pass(Context{});
  fleet.take();
  fleet.failConnections = false;
  clock.advance(std::chrono::seconds(300));
  fleet.push(ConnectionsDirective{.ProcessActions = {{"ev", 0, "evidence-snapshot", ""}}});
  loop.pass(Context{});
  // The two snapshot uploads and the evidence report, with no regular uploads, since only 300 s
  // have passed.
  EXPECT_EQ(fleet.take().size(), 3U);
  clock.advance(std::chrono::seconds(600));  // 900 s after the first upload
  fleet.push({});
  loop.pass(Context{});
  EXPECT_EQ(fleet.take(), (std::vector<std::string>{"connections", "processes"}));
}

// ---- Signed actions ---------------------------------------------------------------------

TEST_F(DirectiveLoopTest, SignedActionsProceedOrAreRefusedWithTheirWordAndRecorded) {
  DirectiveLoop loop(deps(), guard());
  std::vector<command::SignedDirective> directives;
  std::vector<std::string> want;
  auto add = [&](command::SignedDirective d, std::vector<std::string> calls) {
    directives.push_back(std::move(d));
    want.insert(want.end(), calls.begin(), calls.end());
  };
  add(signedDirective("ok", "suspend"),
      {"apply suspend 100 worker", "signed ok false " + enforce::Apply("suspend", 100, "worker").Message});
  // The same fields signed again with a key that is not the anchor's.
  auto forged = signedDirective("forged", "suspend");
  forged = signedBy(strangerPair(), forged);
  add(forged, {"signed forged false COMMAND_BAD_SIG"});
  auto other = signedDirective("other", "suspend");
  other.TargetAgentGUID = "agent-2";
  add(signedBy(anchorPair(), other), {"signed other false COMMAND_WRONG_TARGET"});
  auto late = signedDirective("late", "suspend");
  // An expiry before the fake clock's time.
  late.Expiry = "2025-12-31T23:59:59Z";
  add(signedBy(anchorPair(), late), {"signed late false COMMAND_EXPIRED"});
  auto envelope = signedDirective("envelope", "suspend");
  // An expiry that cannot be parsed.
  envelope.Expiry = "not a time";
  add(signedBy(anchorPair(), envelope), {"signed envelope false COMMAND_BAD_ENVELOPE"});
  auto stale = signedDirective("stale", "suspend");
  // An epoch below the enrolled one of 1.
  stale.EnrollEpoch = 0;
  add(signedBy(anchorPair(), stale), {"signed stale false COMMAND_STALE_EPOCH"});
  auto replayed = signedDirective("replayed", "suspend");
  // Counter 1 is the one already used by the ok directive, which the guard accepted first.
  replayed.Counter = 1;
  add(signedBy(anchorPair(), replayed), {"signed replayed false COMMAND_COUNTER_REPLAY"});
  // PID 102 exists, but its creation time is kStartMs + 5 while the directive claims kStartMs.
  add(signedDirective("moved", "kill", 102), {"signed moved false COMMAND_TARGET_MISMATCH"});
  add(signedDirective("critical", "kill", 101), {"signed critical false COMMAND_FLOOR_PROTECTED"});
  // The isolation step runs and its failure is reported as the outcome, not as a refusal.
  add(signedDirective("iso", "host-isolate"),
      {"isolate https://fleet.example.test/base", "signed iso false host isolation is only supported on Windows"});
  for (int i = 0; i < 4; ++i) {
    add(signedDirective(fmt::format("k{}", i), "kill"),
        {"apply kill 100 worker", fmt::format("signed k{} false {}", i, enforce::Apply("kill", 100, "worker").Message)});
  }
  // The breaker opens here; the isolation and the refused directives do not fill it.
  add(signedDirective("k4", "kill"), {"signed k4 false RESPONSE_CIRCUIT_OPEN"});  // five response actions in 60 s
  std::vector<subscriber::SignedAction> wire;
  for (const auto& d : directives) {
    wire.push_back(wireOf(d));
  }
  ::testing::internal::CaptureStdout();
  loop.applySignedActions(Context{}, wire);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fleet.take(), want);
  // Both actions that ran and refusals are logged, each with its directive ID.
  EXPECT_NE(log.find("INFO  signed action \"suspend\" pid=100 ok=false (dir=ok): "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  signed action \"suspend\" refused (dir=forged): COMMAND_BAD_SIG\n"), std::string::npos);
  EXPECT_NE(log.find("INFO  signed node action \"host-isolate\" ok=false (dir=iso): host isolation is only "
                     "supported on Windows\n"),
            std::string::npos);

  // Every outcome is in the ledger: a second delivery re-reports it and runs
  // nothing.
  ::testing::internal::CaptureStdout();
  // Every directive now has an outcome in the ledger, so a repeat delivery logs nothing and runs
  // nothing.
  loop.applySignedActions(Context{}, wire);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::vector<std::string> again;
  // Only the report lines are expected again; the apply and isolate calls are not repeated.
  for (const auto& line : want) {
    if (line.starts_with("signed ")) {
      again.push_back(line);
    }
  }
  EXPECT_EQ(fleet.take(), again);
}

TEST_F(DirectiveLoopTest, TheLedgerSurvivesARestart) {
  const auto directive = wireOf(signedDirective("d-1", "un-isolate"));
  {
    // The first loop runs the un-isolate and records the outcome in command.db.
    DirectiveLoop loop(deps(), guard());
    fleet.push(ConnectionsDirective{.SignedActions = {directive}});
    loop.pass(Context{});
    EXPECT_EQ(fleet.take()[0], "un-isolate");
  }  // the guard's ledger is closed with its loop's run; here it is simply dropped
  // A new loop and a new guard over the same file: the stored outcome is re-reported and
  // un-isolate does not run again.
  DirectiveLoop loop(deps(), guard());
  fleet.push(ConnectionsDirective{.SignedActions = {directive}});
  loop.pass(Context{});
  EXPECT_EQ(fleet.take()[0], "signed d-1 true released");
}

TEST_F(DirectiveLoopTest, WithoutAGuardSignedActionsAreSkippedWithoutAWord) {
  // An empty BuiltGuard has no guard, so signed actions are neither run nor reported nor logged,
  // and only the first pass's uploads remain.
  DirectiveLoop loop(deps(), BuiltGuard{});
  fleet.push(ConnectionsDirective{.SignedActions = {wireOf(signedDirective("d-1", "kill"))}});
  ::testing::internal::CaptureStdout();
  loop.pass(Context{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fleet.take(), (std::vector<std::string>{"connections", "processes"}));
}

TEST_F(DirectiveLoopTest, BuildCommandGuard) {
  const std::string unpinned = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
  EXPECT_EQ(buildCommandGuardWith(cfg, unpinned, dir.path() / "c.db", clock).error().message(), "COMMAND_NO_ANCHOR");
  EXPECT_EQ(buildCommandGuardWith(cfg, "", dir.path() / "c.db", clock).error().message(), "COMMAND_KEY_UNCHAINED");
  EXPECT_TRUE(buildCommandGuardWith(cfg, bw::testing::kTestAnchorPublicBase64, dir.path() / "c.db", clock)->guard);
  // A configuration with defaults only, not enrolled: building succeeds but yields no guard, and
  // close can still be called.
  config::Config local(config::Defaults(), dir.path() / "local.json");
  auto none = buildCommandGuardWith(local, bw::testing::kTestAnchorPublicBase64, dir.path() / "c.db", clock);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->guard, nullptr);
  none->close();
  // A ledger that cannot be opened: an in-memory one, logged.
  ::testing::internal::CaptureStdout();
  // A path under directories that do not exist cannot be opened; the guard still comes back, over
  // an in-memory ledger, and the failure is logged.
  auto memory = buildCommandGuardWith(cfg, bw::testing::kTestAnchorPublicBase64, dir.path() / "no" / "such" / "c.db",
                                      clock);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE(memory->guard);
  EXPECT_NE(log.find("ERROR command store open failed (in-memory fallback): "), std::string::npos) << log;
}

// ---- Fleet-requested updates ------------------------------------------------------------

TEST_F(DirectiveLoopTest, OneFleetRequestedUpdateAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int checks = 0;
  // The check blocks until release is set, so the first update is still running when the second
  // request arrives; the count and notify let the test wait until it has started.
  check = [&](const Context&) -> Result<updater::Result> {
    std::unique_lock lock(mu);
    ++checks;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return updater::Result{.Available = true, .Latest = "0.7.0"};
  };
  DirectiveLoop loop(deps(), guard());
  fleet.push(ConnectionsDirective{.UpdateRequested = true});
  // pass returns while the check is still blocked, so the update runs on its own thread.
  loop.pass(Context{});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return checks == 1; });
  }
  ::testing::internal::CaptureStdout();
  fleet.push(ConnectionsDirective{.UpdateRequested = true});
  // A second request while one is running is dropped and logged, not queued.
  loop.pass(Context{});
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "INFO  fleet-requested update already running; request dropped\n"),
            std::string::npos);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Polls for up to about five seconds until the update thread has finished, so the call count can
  // be read.
  for (int i = 0; i < 5000 && loop.updateRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(loop.updateRunning());
  EXPECT_EQ(checks, 1);
  auto calls = fleet.take();
  // The check reported a newer version, so apply ran exactly once, for the one update that was
  // allowed to start.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update apply"), 1);
  // Once it ended, the next request runs again.
  fleet.push(ConnectionsDirective{.UpdateRequested = true});
  loop.pass(Context{});
  // Waits for both the second check and its end, so checks is read after the update thread is done
  // with it.
  for (int i = 0; i < 5000 && (loop.updateRunning() || checks < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(checks, 2);
}

TEST_F(DirectiveLoopTest, AFailedApplyIsLoggedAndACheckWithoutNewerVersionAppliesNothing) {
  // A check that finds no newer version, so apply must not run.
  check = [](const Context&) -> Result<updater::Result> { return updater::Result{.Available = false}; };
  auto steps = deps();
  DirectiveLoop loop(std::move(steps), guard());
  fleet.push(ConnectionsDirective{.UpdateRequested = true});
  loop.pass(Context{});
  for (int i = 0; i < 5000 && loop.updateRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto calls = fleet.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update apply"), 0);
}

TEST(DirectiveWords, DestructiveWordsAreExactAndCaseSensitive) {
  for (const char* word : {"kill", "host-isolate", "un-isolate", "session-logoff", "disable-account",
                           "quarantine-file", "session-disconnect"}) {
    EXPECT_TRUE(isDestructiveAction(word)) << word;
  }
  // Matching is exact: a trailing space or a capital letter makes the word non-destructive, and
  // the reversible words are not destructive either.
  for (const char* word : {"Kill", "suspend", "resume", "block-network", "unblock-network", "evidence-snapshot", "",
                           "kill "}) {
    EXPECT_FALSE(isDestructiveAction(word)) << word;
  }
}

// The real fleet link against a fleet that keeps connections open: the
// calls of one pass share one connection, which closes when the pass ends.
TEST_F(DirectiveLoopTest, TheCallsOfAPassShareOneConnection) {
  bw::testing::FleetServer server(dir.path(), {.keepAlive = true});
  // The client trusts the test server's CA, and the proxy variables are cleared so it connects to
  // the server directly.
  bw::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  bw::testing::ScopedEnv noProxy("HTTPS_PROXY", std::nullopt);
  bw::testing::ScopedEnv noProxyLower("https_proxy", std::nullopt);
  config::Record record = enrolledRecord();
  record.Subscriber->ApiBaseURL = server.base();
  const config::Config linked(record, dir.path() / "linked.json");
  server.reply("GET", "/api/bwk/agents/connections/pending",
               {.body = R"({"processActions":[{"id":"a1","pid":4242,"action":"kill","name":"w"}]})"});
  DirectiveDeps linkedDeps = deps();
  linkedDeps.fleet = fleetLink(linked, clock);
  // The real fleet link built from linked, and no guard.
  DirectiveLoop loop(std::move(linkedDeps), BuiltGuard{});

  ASSERT_TRUE(loop.pass(Context{}));
  // The fetch, the refusal's report and the two snapshot uploads.
  EXPECT_EQ(server.requests().size(), 4u);
  // All four requests of the pass went over one connection.
  EXPECT_EQ(server.connections(), 1);
  // The connection closes after the pass, not only when the loop is destroyed.
  EXPECT_TRUE(server.waitClosed(std::chrono::seconds(5))) << "the pass kept its connection after it ended";

  ASSERT_TRUE(loop.pass(Context{}));
  // The second pass makes two more requests over a new connection, the second one counted.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace bw::server
