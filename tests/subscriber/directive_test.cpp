/*
 * Checks the subscriber's handling of the fleet's pending-connections document, from the bottom
 * up. It tests the raw JSON helpers that return members and elements as exact text slices, then
 * DecodeConnectionsDirective's strict typing. Next it tests ParsedHealthConfig's handling of the
 * raw health text the decoder keeps. Last, it runs FetchConnectionsDirective over HTTPS against a
 * local FleetServer whose CA the fixture trusts.
 */
#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <limits>

#include "subscriber/internal/rawjson.h"
#include "subscriber/subscriber.h"
#include "support/fleet_server.h"
#include "support/temp_dir.h"

namespace bw::subscriber {
namespace {

using testing::FleetReply;
using testing::FleetServer;
using testing::ScopedEnv;

// Fleet path the fetch tests register replies on and then read recorded requests from.
constexpr const char* kPending = "/api/bwk/agents/connections/pending";

TEST(RawJson, MembersAndElementsKeepTheirExactText) {
  const std::string text = R"( { "a" : [ 1,  {"x":"}]\"{"} ] , "b":"s\"t", "a\u0062c":  -1.5e3 ,"a":{ } } )";
  auto members = internal::rawMembers(text);
  ASSERT_TRUE(members) << members.error().message();
  // Three, not four: the repeated "a" collapses into one entry.
  EXPECT_EQ(members->size(), 3u);
  EXPECT_EQ(members->at("a"), "{ }");  // the last of repeated keys
  EXPECT_EQ(members->at("b"), R"("s\"t")");
  EXPECT_EQ(members->at("abc"), "-1.5e3");

  // The string "}]\"{" must not end the object or the array early; spaces between elements are
  // trimmed, but spaces inside an element stay.
  auto elements = internal::rawElements(R"([ 1,  {"x":"}]\"{"} , null,[[]] ])");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", R"({"x":"}]\"{"})", "null", "[[]]"}));
  EXPECT_TRUE(internal::rawElements("[]")->empty());
  EXPECT_TRUE(internal::rawMembers("{}")->empty());
  // Asking for the wrong container kind is an error, not an empty result.
  EXPECT_FALSE(internal::rawMembers("[1]"));
  EXPECT_FALSE(internal::rawElements("{}"));
}

TEST(ConnectionsDirectiveDecode, EveryFieldWithExactIntegersAndRawBytes) {
  // Covers every field, plus an unknown key that must be skipped and trailing text after the
  // closing brace that the decoder must not read.
  const std::string body = R"({
    "refreshConnections": true, "uploadIntervalSec": 900, "checkIntervalSec": 60,
    "tagUpdates": [{"remoteHost": "1.2.3.4", "tags": ["a", "b"]}, {"remoteHost": "5.6.7.8", "tags": []}],
    "processActions": [{"id": "p1", "pid": 4321, "action": "kill", "name": "evil"}],
    "signedActions": [{"directiveId": "d1", "targetAgentGuid": "g", "enrollEpoch": -9223372036854775808,
                       "counter": 18446744073709551615, "nonce": "n", "issuedAt": "i",
                       "expiry": "2026-01-01T00:00:00Z", "action": "kill",
                       "args": { "signal" : 9,  "why":"x" },
                       "targetIdentity": {"pid": 7, "startTimeUnixMs": 1000, "imageSha256": "ab", "name": "evil"},
                       "sig": "c2ln"},
                      {"directiveId": "d2", "args": null}, {"directiveId": "d3"}],
    "rules": [{"matchType": "asn", "matchValue": "15169", "tags": ["google"]}],
    "updateRequested": true,
    "healthConfig":  {"watchedServices": [ {"name": "svc"} ]} ,
    "unknown": {"ignored": [1, 2.5]}
  } trailing text is not read)";
  auto decoded = DecodeConnectionsDirective(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const ConnectionsDirective& d = *decoded;
  EXPECT_TRUE(d.RefreshConnections);
  EXPECT_EQ(d.UploadIntervalSec, 900);
  EXPECT_EQ(d.CheckIntervalSec, 60);
  ASSERT_EQ(d.TagUpdates.size(), 2u);
  EXPECT_EQ(d.TagUpdates[0].RemoteHost, "1.2.3.4");
  EXPECT_EQ(d.TagUpdates[0].Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.TagUpdates[1].Tags.empty());
  ASSERT_EQ(d.ProcessActions.size(), 1u);
  EXPECT_EQ(d.ProcessActions[0].ID, "p1");
  EXPECT_EQ(d.ProcessActions[0].PID, 4321);
  EXPECT_EQ(d.ProcessActions[0].Action, "kill");
  EXPECT_EQ(d.ProcessActions[0].Name, "evil");
  ASSERT_EQ(d.SignedActions.size(), 3u);
  const SignedAction& s = d.SignedActions[0];
  EXPECT_EQ(s.DirectiveID, "d1");
  EXPECT_EQ(s.TargetAgentGUID, "g");
  // enrollEpoch is the int64 minimum and counter the uint64 maximum; 18446744073709551615 has no
  // exact double (the nearest is 2^64), so this equality holds only if integers are read as
  // integers.
  EXPECT_EQ(s.EnrollEpoch, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.Counter, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.Nonce, "n");
  EXPECT_EQ(s.IssuedAt, "i");
  EXPECT_EQ(s.Expiry, "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.Action, "kill");
  // Args keeps the object's exact text, inner spacing included, so the bytes can be passed on
  // unchanged.
  EXPECT_EQ(s.Args, R"({ "signal" : 9,  "why":"x" })");
  EXPECT_EQ(s.TargetIdentity.PID, 7);
  EXPECT_EQ(s.TargetIdentity.StartTimeUnixMs, 1000);
  EXPECT_EQ(s.TargetIdentity.ImageSha256, "ab");
  EXPECT_EQ(s.TargetIdentity.Name, "evil");
  EXPECT_EQ(s.Sig, "c2ln");
  EXPECT_EQ(d.SignedActions[1].Args, "null");
  EXPECT_EQ(d.SignedActions[2].Args, "");
  ASSERT_EQ(d.Rules.size(), 1u);
  EXPECT_EQ(d.Rules[0], (rules::Rule{"asn", "15169", {"google"}}));
  EXPECT_TRUE(d.UpdateRequested);
  // HealthConfig is the exact object text without the whitespace around it in the body.
  EXPECT_EQ(d.HealthConfig, R"({"watchedServices": [ {"name": "svc"} ]})");
}

// Integral-looking floats (60.0, 1e2) are rejected like 1.5. 9223372036854775808 is one past the
// int64 maximum. Counter rejects -1 and 2^64. A top level that is not an object, or is empty or
// cut off, also fails.
TEST(ConnectionsDirectiveDecode, AnyWrongTypeRejectsTheWholeDocument) {
  const std::vector<std::string> bad = {
      R"({"checkIntervalSec": 1.5})",
      R"({"checkIntervalSec": 60.0})",
      R"({"checkIntervalSec": 1e2})",
      R"({"checkIntervalSec": "60"})",
      R"({"uploadIntervalSec": 9223372036854775808})",
      R"({"refreshConnections": 1})",
      R"({"updateRequested": "true"})",
      R"({"tagUpdates": {}})",
      R"({"tagUpdates": [{"remoteHost": 1}]})",
      R"({"tagUpdates": [{"tags": ["a", 2]}]})",
      R"({"processActions": [{"pid": "4321"}]})",
      R"({"processActions": [{"pid": 43.21}]})",
      R"({"processActions": [5]})",
      R"({"rules": [{"tags": "x"}]})",
      R"({"signedActions": [{"counter": -1}]})",
      R"({"signedActions": [{"counter": 1.0}]})",
      R"({"signedActions": [{"counter": 18446744073709551616}]})",
      R"({"signedActions": [{"enrollEpoch": 9223372036854775808}]})",
      R"({"signedActions": [{"targetIdentity": {"pid": "7"}}]})",
      R"({"signedActions": [{"targetIdentity": []}]})",
      R"({"signedActions": [{"sig": 5}]})",
      R"({"signedActions": "none"})",
      R"([])",
      R"("text")",
      "",
      "{",
  };
  for (const auto& body : bad) {
    // Streaming the body names the failing case in the test output.
    EXPECT_FALSE(DecodeConnectionsDirective(body)) << body;
  }
  // Null leaves fields at their zero values.
  auto nulls = DecodeConnectionsDirective(
      R"({"checkIntervalSec": null, "tagUpdates": null, "signedActions": null, "healthConfig": null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->CheckIntervalSec, 0);
  // Unlike the typed fields, which fall back to zero, a null healthConfig is kept as its raw text
  // "null".
  EXPECT_EQ(nulls->HealthConfig, "null");
  // Every key is optional, so a document of null is an empty document.
  auto empty = DecodeConnectionsDirective(" null ");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->CheckIntervalSec, 0);
  EXPECT_TRUE(empty->ProcessActions.empty());
  EXPECT_EQ(empty->HealthConfig, "");
}

// Empty and "null" are silently absent. Any other non-object, or an object with a mistyped field,
// is absent and logged. Only a well-formed object, even an empty one, is present.
TEST(ParsedHealthConfig, OnlyAPresentWellFormedObjectCounts) {
  struct Case {
    std::string raw;
    bool present;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"null", false, false},
      {R"("text")", false, true},
      {"42", false, true},
      {"[]", false, true},
      {R"({"watchedServices": "svc"})", false, true},
      {R"({"healthPollSeconds": 1.5})", false, true},
      {"{}", true, false},
      {R"({"watchedServices": [], "watchedTasks": []})", true, false},
  };
  for (const auto& c : cases) {
    ConnectionsDirective d;
    d.HealthConfig = c.raw;
    ::testing::internal::CaptureStdout();
    const ParsedHealth parsed = ParsedHealthConfig(d);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(parsed.present, c.present) << c.raw;
    EXPECT_EQ(log.find("ERROR subscriber: ignoring malformed fleet health config: ") != std::string::npos, c.logged)
        << c.raw << ": " << log;
  }
  ConnectionsDirective d;
  // A full config: healthPollSeconds in the JSON is read into PollSeconds.
  d.HealthConfig = R"({"watchedServices": [{"name": "Spooler", "severity": "high"}],
                       "watchedTasks": [{"name": "Backup", "maxRunAgeMinutes": 1440}], "healthPollSeconds": 30})";
  const ParsedHealth parsed = ParsedHealthConfig(d);
  ASSERT_TRUE(parsed.present);
  EXPECT_EQ(parsed.config.WatchedServices, (std::vector<config::WatchSvc>{{.Name = "Spooler", .Severity = "high"}}));
  EXPECT_EQ(parsed.config.WatchedTasks,
            (std::vector<config::WatchTask>{{.Name = "Backup", .MaxRunAgeMinutes = 1440}}));
  EXPECT_EQ(parsed.config.PollSeconds, 30);
}

// Members initialise in declaration order: fleet_ needs dir_, and trust_ needs fleet_'s CA file,
// so reordering them breaks construction. The ScopedEnv members point TLS at the test CA and unset
// both proxy spellings for the fixture's lifetime.
class FetchTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  FleetServer fleet_{dir_.path()};
  ScopedEnv trust_{"SSL_CERT_FILE", fleet_.caFile()};
  ScopedEnv noProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noProxyLower_{"https_proxy", std::nullopt};
  Context ctx_;

  // Builds an enrolled config from Defaults() that points at this fixture's fleet, backed by
  // config.json in the temp dir.
  std::unique_ptr<config::Config> enrolled(const std::string& agent) {
    config::Record record = config::Defaults();
    record.Subscriber = config::Subscriber{.Enrolled = true, .ApiBaseURL = fleet_.base(), .AgentGUID = agent};
    return std::make_unique<config::Config>(record, dir_ / "config.json");
  }
};

TEST_F(FetchTest, GetsTheDocumentForThisAgent) {
  fleet_.reply("GET", kPending, {.body = R"({"checkIntervalSec": 120})"});
  auto cfg = enrolled("agent 1&2");
  auto fetched = FetchConnectionsDirective(ctx_, *cfg);
  ASSERT_TRUE(fetched) << fetched.error().message();
  // Outer success, then a present directive, because the config is enrolled.
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->CheckIntervalSec, 120);
  const auto requests = fleet_.requests(kPending);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "agentGuid=agent+1%262");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(FetchTest, FailuresAndTheUnenrolledCase) {
  struct Case {
    const char* name;
    FleetReply reply;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"500", {.status = 500, .body = "long body that is not read"}, "connections-pending HTTP 500"},
      {"404", {.status = 404}, "connections-pending HTTP 404"},
      {"204 empty", {.status = 204, .body = ""}, "json: "},
      {"not JSON", {.body = "<html>"}, "json: "},
      {"wrong type", {.body = R"({"processActions": [{"pid": "1"}]})"}, "json: cannot decode string"},
      {"cut off", {.body = R"({"checkIntervalSec": 120})", .cutAfter = 4}, "Get \""},
      {"oversized", {.body = "{\"x\":\"", .filler = 10u << 20}, "Get \""},
  };
  auto cfg = enrolled("a");
  for (const auto& c : cases) {
    fleet_.reply("GET", kPending, c.reply);
    auto fetched = FetchConnectionsDirective(ctx_, *cfg);
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_TRUE(fetched.error().message().starts_with(c.error)) << c.name << ": " << fetched.error().message();
    if (c.reply.status == 500) {
      EXPECT_EQ(fetched.error().message(), c.error);
    }
  }

  fleet_.clearRequests();
  config::Config local(config::Defaults(), dir_ / "other.json");
  auto nothing = FetchConnectionsDirective(ctx_, local);
  ASSERT_TRUE(nothing);
  // An unenrolled config succeeds with no directive and sends no request.
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(fleet_.requests().empty());
}

}  // namespace
}  // namespace bw::subscriber
