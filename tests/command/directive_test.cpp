/*
 * Tests signed directives: CanonicalBytes, the byte string a signature covers, and
 * DecodeSignedDirective, plus the raw-JSON helpers that take directives out of a larger document.
 * The canonical tests rebuild the expected bytes by hand from a worked example. They also check
 * the integer encoding, which fields are covered, and how args and the target identity enter as
 * SHA-256 digests. The wire tests check that members decode, that integers are exact at their
 * 64-bit limits, that null and missing members stay empty, that args keep their bytes as sent, and
 * that bad input fails with a message naming the member.
 */
#include "command/directive.h"

#include <limits>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "signer.h"

namespace bw {
namespace {

using command::CanonicalBytes;
using command::canonicalTargetIdentity;
using command::DecodeSignedDirective;
using command::SignedDirective;
using command::TargetIdentity;
using command::testing::fromHex;

// Returns the raw 32 digest bytes, not hex, which is the form a digest takes inside the canonical
// bytes.
std::string sha256Of(std::string_view data) {
  const auto digest = crypto::sha256(data).value();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Uses one-character texts and empty args and identity texts so the expected bytes stay short; Sig
// is set to show that it is left out.
SignedDirective workedExample() {
  return SignedDirective{.DirectiveID = "d1",
                         .TargetAgentGUID = "g1",
                         .EnrollEpoch = 1,
                         .Counter = 2,
                         .Nonce = "n",
                         .IssuedAt = "i",
                         .Expiry = "e",
                         .Action = "kill",
                         .Args = {},
                         .Target = TargetIdentity{.PID = 7, .StartTimeUnixMs = 1000, .ImageSha256 = {}, .Name = {}},
                         .Sig = "ignored"};
}

// After a fixed six-byte prefix, each text is a four-byte big-endian length followed by its bytes.
// Each integer is the length 8 followed by eight bytes. Args and the identity each enter as a
// 32-byte SHA-256 digest behind the length 0x20.
TEST(CanonicalBytes, WorkedExampleByteForByte) {
  const std::string identity = fromHex(
      "0000000800000000000000070000000800000000000003e80000000000000000");
  // The identity is 32 bytes: PID and start time as 4 + 8 bytes each, and the two empty texts as a
  // zero length of 4 bytes each.
  ASSERT_EQ(identity.size(), 32U);
  EXPECT_EQ(canonicalTargetIdentity(workedExample().Target), identity);

  const std::string expected = fromHex("42574b76310a"
                                       "000000026431"
                                       "000000026731"
                                       "00000008" "0000000000000001"
                                       "00000008" "0000000000000002"
                                       "000000016e"
                                       "0000000169"
                                       "0000000165"
                                       "000000046b696c6c"
                                       "00000020") +
                               sha256Of("") + fromHex("00000020") + sha256Of(identity);
  // Empty args are covered by the digest of the empty string, as the expected bytes show.
  const std::string bytes = CanonicalBytes(workedExample());
  // 137 = 6 prefix + 6 + 6 for the two ids + 12 + 12 for the integers + 5 + 5 + 5 for nonce,
  // issuedAt and expiry + 8 for the action + 36 + 36 for the two digest items.
  EXPECT_EQ(bytes.size(), 137U);
  // The comparison is done in hex so a failure prints readable bytes.
  EXPECT_EQ(crypto::hex(bytes), crypto::hex(expected));
}

TEST(CanonicalBytes, IntegersAreBigEndianTwosComplement) {
  struct Case {
    std::int64_t epoch;
    std::uint64_t counter;
    std::string epochHex, counterHex;
  };
  const Case cases[] = {
      {0, 0, "0000000000000000", "0000000000000000"},
      {-1, std::uint64_t{1} << 63, "ffffffffffffffff", "8000000000000000"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), "8000000000000000",
       "ffffffffffffffff"},
      {std::numeric_limits<std::int64_t>::max(), 0x0102030405060708, "7fffffffffffffff", "0102030405060708"},
  };
  for (const Case& c : cases) {
    SignedDirective d = workedExample();
    d.EnrollEpoch = c.epoch;
    d.Counter = c.counter;
    const std::string hex = crypto::hex(CanonicalBytes(d));
    // Negative epochs are written as two's complement (-1 is all ones), and counters use the full
    // unsigned range.
    EXPECT_NE(hex.find("00000008" + c.epochHex + "00000008" + c.counterHex), std::string::npos) << c.epoch;
  }
}

TEST(CanonicalBytes, EveryFieldButSigIsCovered) {
  const std::string base = CanonicalBytes(workedExample());
  // Changing only the case ("G1", "Kill") still changes the bytes, so texts are not case-folded
  // before signing.
  const std::vector<std::pair<std::string, std::function<void(SignedDirective&)>>> changes = {
      {"directiveId", [](SignedDirective& d) { d.DirectiveID = "d2"; }},
      {"targetAgentGuid", [](SignedDirective& d) { d.TargetAgentGUID = "G1"; }},
      {"enrollEpoch", [](SignedDirective& d) { d.EnrollEpoch = 2; }},
      {"counter", [](SignedDirective& d) { d.Counter = 3; }},
      {"nonce", [](SignedDirective& d) { d.Nonce = "n2"; }},
      {"issuedAt", [](SignedDirective& d) { d.IssuedAt = "i2"; }},
      {"expiry", [](SignedDirective& d) { d.Expiry = "e2"; }},
      {"action", [](SignedDirective& d) { d.Action = "Kill"; }},
      {"args present", [](SignedDirective& d) { d.Args = "{}"; }},
      {"pid", [](SignedDirective& d) { d.Target.PID = 8; }},
      {"startTimeUnixMs", [](SignedDirective& d) { d.Target.StartTimeUnixMs = 1001; }},
      {"imageSha256", [](SignedDirective& d) { d.Target.ImageSha256 = "ab"; }},
      {"name", [](SignedDirective& d) { d.Target.Name = "x"; }},
      // Moving bytes between neighbouring texts changes the length prefixes.
      {"nonce/issuedAt boundary", [](SignedDirective& d) { d.Nonce = "ni"; d.IssuedAt = ""; }},
  };
  for (const auto& [what, change] : changes) {
    SignedDirective d = workedExample();
    change(d);
    EXPECT_NE(CanonicalBytes(d), base) << what;
  }
  // Sig is the one field left out, so replacing the signature leaves the bytes unchanged.
  SignedDirective resigned = workedExample();
  resigned.Sig = "other";
  EXPECT_EQ(CanonicalBytes(resigned), base);
}

TEST(CanonicalBytes, ArgsDigestCoversTheBytesAsSent) {
  SignedDirective compact = workedExample();
  compact.Args = R"({"a":1})";
  SignedDirective spaced = workedExample();
  spaced.Args = R"({"a": 1})";
  // Args are hashed as sent, so spacing differences give different signed bytes.
  EXPECT_NE(CanonicalBytes(compact), CanonicalBytes(spaced));
  // The args item starts at 137 - 72 = 65 because the two 36-byte digest items end the string, and
  // their size does not depend on the args.
  EXPECT_EQ(CanonicalBytes(compact).substr(137 - 72, 36), fromHex("00000020") + sha256Of(R"({"a":1})"));
}

TEST(CanonicalBytes, EmptyIdentityTextsStillTakeTwoItems) {
  const TargetIdentity empty{.PID = 7, .StartTimeUnixMs = 1000, .ImageSha256 = {}, .Name = {}};
  const TargetIdentity named{.PID = 7, .StartTimeUnixMs = 1000, .ImageSha256 = "aa", .Name = "nginx"};
  // Empty texts still contribute their zero-length prefixes, so the identity stays 32 bytes.
  EXPECT_EQ(canonicalTargetIdentity(empty).size(), 32U);
  // With texts of 2 and 5 bytes, the identity grows to 32 + 2 + 5 = 39 bytes.
  EXPECT_EQ(crypto::hex(canonicalTargetIdentity(named)),
            "0000000800000000000000070000000800000000000003e8000000026161000000056e67696e78");
}

// ---- The wire form -----------------------------------------------------------

constexpr std::string_view kFull = R"({
  "directiveId": "dir-1",
  "targetAgentGuid": "agent-1",
  "enrollEpoch": -3,
  "counter": 18446744073709551615,
  "nonce": "n-1",
  "issuedAt": "2026-01-01T00:00:00Z",
  "expiry": "2026-01-01T01:00:00+01:00",
  "action": "kill",
  "args" :  { "reason" : "a \"quoted\" } brace", "list": [1, {"x": []}] } ,
  "targetIdentity": {"pid": 4242, "startTimeUnixMs": 1765000050000, "imageSha256": "ab12", "name": "nginx"},
  "sig": "c2ln",
  "somethingNew": {"ignored": true}
})";

TEST(DirectiveWire, DecodesEveryMemberAndKeepsArgsBytes) {
  // This input has unusual spacing, an escaped quote and brace inside args, a counter at the
  // unsigned maximum, and an unknown member that must be skipped.
  const auto d = DecodeSignedDirective(kFull);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->DirectiveID, "dir-1");
  EXPECT_EQ(d->TargetAgentGUID, "agent-1");
  EXPECT_EQ(d->EnrollEpoch, -3);
  EXPECT_EQ(d->Counter, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d->Nonce, "n-1");
  EXPECT_EQ(d->IssuedAt, "2026-01-01T00:00:00Z");
  // Expiry is kept as the given text, offset included, not converted to another form.
  EXPECT_EQ(d->Expiry, "2026-01-01T01:00:00+01:00");
  EXPECT_EQ(d->Action, "kill");
  // Args keep exactly the bytes from the opening to the closing brace, with inner spacing and
  // escapes intact; the quoted brace does not end the value, and the outer spacing and comma are
  // not included.
  EXPECT_EQ(d->Args, R"({ "reason" : "a \"quoted\" } brace", "list": [1, {"x": []}] })");
  EXPECT_EQ(d->Target,
            (TargetIdentity{.PID = 4242, .StartTimeUnixMs = 1765000050000, .ImageSha256 = "ab12", .Name = "nginx"}));
  EXPECT_EQ(d->Sig, "c2ln");
}

TEST(DirectiveWire, MembersAtTheirLimits) {
  struct Case {
    std::string json;
    std::int64_t epoch;
    std::uint64_t counter;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // "-0" decodes as 0, and an explicit null counts as a missing member.
  const Case cases[] = {
      {R"({"counter": 0, "enrollEpoch": 0})", 0, 0},
      {R"({"counter": 9223372036854775808})", 0, std::uint64_t{1} << 63},
      {R"({"counter": 18446744073709551615})", 0, std::numeric_limits<std::uint64_t>::max()},
      {R"({"enrollEpoch": -9223372036854775808})", kMin, 0},
      {R"({"enrollEpoch": 9223372036854775807})", kMax, 0},
      {R"({"enrollEpoch": -1, "counter": 1})", -1, 1},
      {R"({"enrollEpoch": -0})", 0, 0},
      {R"({"enrollEpoch": null, "counter": null})", 0, 0},
  };
  for (const Case& c : cases) {
    const auto d = DecodeSignedDirective(c.json);
    ASSERT_TRUE(d.has_value()) << c.json << ": " << d.error().message();
    EXPECT_EQ(d->EnrollEpoch, c.epoch) << c.json;
    EXPECT_EQ(d->Counter, c.counter) << c.json;
  }
}

TEST(DirectiveWire, MissingMembersStayEmpty) {
  for (const std::string_view json : {std::string_view("{}"), std::string_view(R"({"targetIdentity": null})"),
                                      std::string_view(R"({"sig": null, "expiry": null})")}) {
    const auto d = DecodeSignedDirective(json);
    ASSERT_TRUE(d.has_value()) << json;
    // A missing member, or one given as null, leaves that field at its default.
    EXPECT_EQ(*d, SignedDirective{}) << json;
  }
  // A present null "args" is three bytes of JSON, covered as sent.
  EXPECT_EQ(DecodeSignedDirective(R"({"args": null})")->Args, "null");
  // Non-object args are kept too; a string keeps its quotes.
  EXPECT_EQ(DecodeSignedDirective(R"({"args":"text"})")->Args, R"("text")");
  // Whitespace after the value, before the closing brace, is not part of args.
  EXPECT_EQ(DecodeSignedDirective(R"({"args":-1.5e3 })")->Args, "-1.5e3");
  // Member names are matched after unescaping, so the escaped name still finds args.
  EXPECT_EQ(DecodeSignedDirective(R"({"\u0061rgs":[ ]})")->Args, "[ ]");
}

TEST(DirectiveWire, RefusesWrongTypesAndInexactNumbers) {
  // Integers must be exact and in range: 1.0 and 1e3 are refused although they equal integers, and
  // strings and booleans are not converted. Messages name the full member path. Nulls inside the
  // identity are accepted, so the action row fails only on the action. Duplicates are found after
  // unescaping names. Syntax errors, trailing text, invalid UTF-8 and empty input all give "json:
  // " messages.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"counter": 18446744073709551616})", "signed directive.counter (want unsigned 64-bit integer)"},
      {R"({"counter": -1})", "signed directive.counter"},
      {R"({"counter": 1.0})", "signed directive.counter"},
      {R"({"counter": 1e3})", "signed directive.counter"},
      {R"({"counter": "5"})", "signed directive.counter"},
      {R"({"counter": true})", "signed directive.counter"},
      {R"({"enrollEpoch": 9223372036854775808})", "signed directive.enrollEpoch (want signed 64-bit integer)"},
      {R"({"enrollEpoch": -9223372036854775809})", "signed directive.enrollEpoch"},
      {R"({"enrollEpoch": 0.5})", "signed directive.enrollEpoch"},
      {R"({"directiveId": 7})", "signed directive.directiveId"},
      {R"({"targetAgentGuid": ["a"]})", "signed directive.targetAgentGuid"},
      {R"({"nonce": {}})", "signed directive.nonce"},
      {R"({"issuedAt": 1})", "signed directive.issuedAt"},
      {R"({"expiry": 1767225600})", "signed directive.expiry"},
      {R"({"action": false})", "signed directive.action"},
      {R"({"sig": 64})", "signed directive.sig"},
      {R"({"targetIdentity": [7, 1000]})", "signed directive.targetIdentity (want object)"},
      {R"({"targetIdentity": {"pid": "7"}})", "signed directive.targetIdentity.pid"},
      {R"({"targetIdentity": {"pid": 9223372036854775808}})", "signed directive.targetIdentity.pid"},
      {R"({"targetIdentity": {"startTimeUnixMs": 1.5}})", "signed directive.targetIdentity.startTimeUnixMs"},
      {R"({"targetIdentity": {"name": 1}})", "signed directive.targetIdentity.name"},
      {R"({"targetIdentity": {"imageSha256": null, "name": null}, "action": 3})", "signed directive.action"},
      {R"({"args": 1, "args": 2})", "member \"args\" given twice"},
      {R"({"counter": 1, "\u0063ounter": 2})", "member \"counter\" given twice"},
      {R"([{"counter": 1}])", "expected an object, got array"},
      {R"("directive")", "expected an object, got string"},
      {R"({"counter": 1)", "json: "},
      {R"({"counter": 1} trailing)", "json: "},
      {"{\"nonce\": \"\xff\"}", "json: "},
      {"", "json: "},
  };
  for (const auto& [json, expected] : cases) {
    const auto d = DecodeSignedDirective(json);
    ASSERT_FALSE(d.has_value()) << json;
    // Every failure carries the same prefix ahead of the specific reason.
    EXPECT_TRUE(d.error().message().starts_with("decode signed directive: ")) << d.error().message();
    EXPECT_NE(d.error().message().find(expected), std::string::npos) << json << " -> " << d.error().message();
  }
}

TEST(DirectiveWire, RefusesOversizedText) {
  // The args alone hold kMaxDirectiveBytes characters, so the wrapped text is over the limit and
  // must be refused with a "larger than" message.
  std::string big = R"({"args": ")" + std::string(command::kMaxDirectiveBytes, 'a') + "\"}";
  const auto d = DecodeSignedDirective(big);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message().find("larger than"), std::string::npos);
}

TEST(DirectiveWire, DirectivesTakenOutOfADocumentKeepTheirBytes) {
  const std::string document = R"({"checkIntervalSec": 30, "signedActions" : [ {"directiveId":"a","args":{"k" : 1}},
    {"directiveId": "b", "args": [ "]" ]} ], "rules": []})";
  // The result is nested: the outer success means the document parsed, and the inner value means
  // the member is present.
  const auto list = command::rawMember(document, "signedActions");
  ASSERT_TRUE(list.has_value() && list->has_value());
  // Each element comes back as its own raw text, so the directives decoded from it keep their args
  // bytes.
  const auto elements = command::rawElements(**list);
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 2U);
  const auto first = DecodeSignedDirective((*elements)[0]);
  const auto second = DecodeSignedDirective((*elements)[1]);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->DirectiveID, "a");
  EXPECT_EQ(first->Args, R"({"k" : 1})");
  // A "]" inside a string does not end the array.
  EXPECT_EQ(second->Args, R"([ "]" ])");

  // An absent member is a success with no value, not an error.
  EXPECT_FALSE(command::rawMember(document, "absent")->has_value());
  EXPECT_TRUE(command::rawElements("[]")->empty());
  // Anything that is not a complete array, including an object or an unterminated list, is
  // refused.
  EXPECT_FALSE(command::rawElements("{}").has_value());
  EXPECT_FALSE(command::rawElements("[1, 2").has_value());
  // Looking up a member fails on a document that is not an object.
  EXPECT_FALSE(command::rawMember("[]", "a").has_value());
}

}  // namespace
}  // namespace bw
