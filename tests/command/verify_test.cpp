/*
 * Drives command::Verify, its expiry parser, its signature steps and the anchor and key-rotation
 * checks, using directives signed by the helpers in signer.h. Most tests build a directive with
 * unsignedDirective, sign it with the anchor key, change one thing, and compare the word that
 * words returns with the expected refusal word. ChecksRunInOrder fixes which refusal wins when
 * several faults meet in one directive. The vector tests run public Ed25519 corpora through
 * decodeSignature and verifySignature, and skip when the corpus files are absent.
 */
#include "command/verify.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "crypto/crypto.h"
#include "signer.h"
#include "support/test_build.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using command::Refusal;
using command::SignedDirective;
using command::Verdict;
using command::Verify;
using command::testing::anchorPair;
using command::testing::fromHex;
using command::testing::signedBy;
using command::testing::strangerPair;

// The expiry in unsignedDirective lies five minutes after this instant and its IssuedAt one minute
// before it, so a freshly signed directive is live at kNow.
const SysTime kNow = SysTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z

// Every field holds a value, so each single-field case in ChecksRunInOrder shows that the field is
// covered by the signature.
SignedDirective unsignedDirective() {
  return SignedDirective{.DirectiveID = "dir-1",
                         .TargetAgentGUID = "agent-1",
                         .EnrollEpoch = 1,
                         .Counter = 1,
                         .Nonce = "n-1",
                         .IssuedAt = "2025-12-31T23:59:00Z",
                         .Expiry = "2026-01-01T00:05:00Z",
                         .Action = "kill",
                         .Args = R"({"why":"test"})",
                         .Target = {.PID = 4242, .StartTimeUnixMs = 1765000050000, .ImageSha256 = "ab", .Name = "x"},
                         .Sig = {}};
}

SignedDirective valid() { return signedBy(anchorPair(), unsignedDirective()); }

// Maps a verdict to "ok" or to the refusal's word, so cases compare plain strings and a failure
// prints a readable name.
std::string words(const Verdict& verdict) {
  return verdict ? std::string("ok") : std::string(command::word(verdict.error()));
}

// Checks against the anchor's public key, as agent "agent-1" (the GUID unsignedDirective targets),
// at kNow unless a case passes another time.
Verdict verify(const SignedDirective& d, SysTime now = kNow) {
  return Verify(anchorPair().publicKey, "agent-1", now, d);
}

TEST(Verify, AcceptsADirectiveSignedByTheKey) { EXPECT_EQ(words(verify(valid())), "ok"); }

// The mixed cases fix the order of the checks. An empty sig is refused before the target is
// checked, and the target before the sig is decoded. The sig's Base64 and length are checked
// before the expiry text, the expiry text before the expiry time, and the expiry time before the
// signature itself, so a forged but expired directive reports COMMAND_EXPIRED.
TEST(Verify, ChecksRunInOrder) {
  // A 64-byte signature in padded Base64 is 88 characters ending in "==", so the unpadded case
  // below cuts exactly those two.
  const std::string sig64 = valid().Sig;
  const std::string otherSig = signedBy(strangerPair(), unsignedDirective()).Sig;
  struct Case {
    std::string name;
    std::function<void(SignedDirective&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty sig, other agent", [](SignedDirective& d) { d.Sig.clear(); d.TargetAgentGUID = "agent-2"; },
       "COMMAND_UNSIGNED"},
      {"empty sig, no expiry", [](SignedDirective& d) { d.Sig.clear(); d.Expiry.clear(); }, "COMMAND_UNSIGNED"},
      {"other agent, malformed sig", [](SignedDirective& d) { d.TargetAgentGUID = "agent-2"; d.Sig = "!!"; },
       "COMMAND_WRONG_TARGET"},
      {"agent differs in case", [](SignedDirective& d) { d.TargetAgentGUID = "Agent-1"; }, "COMMAND_WRONG_TARGET"},
      {"agent empty", [](SignedDirective& d) { d.TargetAgentGUID.clear(); }, "COMMAND_WRONG_TARGET"},
      {"sig unpadded", [&](SignedDirective& d) { d.Sig = sig64.substr(0, sig64.size() - 2); }, "COMMAND_BAD_SIG"},
      {"sig in URL alphabet",
       [&](SignedDirective& d) {
         d.Sig = sig64;
         std::replace(d.Sig.begin(), d.Sig.end(), '+', '-');
         std::replace(d.Sig.begin(), d.Sig.end(), '/', '_');
         // A signature with neither '+' nor '/' would come through the swaps unchanged and pass,
         // so its first character is forced into the URL alphabet.
         if (d.Sig == sig64) {
           d.Sig[0] = '-';
         }
       },
       "COMMAND_BAD_SIG"},
      {"sig with a line break", [&](SignedDirective& d) { d.Sig = sig64.substr(0, 44) + "\n" + sig64.substr(44); },
       "COMMAND_BAD_SIG"},
      {"sig of 63 bytes", [](SignedDirective& d) { d.Sig = crypto::encodeBase64(std::string(63, 'x')); },
       "COMMAND_BAD_SIG"},
      {"sig of 65 bytes", [](SignedDirective& d) { d.Sig = crypto::encodeBase64(std::string(65, 'x')); },
       "COMMAND_BAD_SIG"},
      {"bad sig and no expiry", [](SignedDirective& d) { d.Sig = "AAAA"; d.Expiry.clear(); }, "COMMAND_BAD_SIG"},
      {"no expiry, valid-looking sig", [](SignedDirective& d) { d.Expiry.clear(); }, "COMMAND_BAD_ENVELOPE"},
      {"expiry without zone", [](SignedDirective& d) { d.Expiry = "2026-01-01T00:05:00"; }, "COMMAND_BAD_ENVELOPE"},
      {"expiry as a date", [](SignedDirective& d) { d.Expiry = "2026-01-01"; }, "COMMAND_BAD_ENVELOPE"},
      {"expiry in Unix seconds", [](SignedDirective& d) { d.Expiry = "1767225900"; }, "COMMAND_BAD_ENVELOPE"},
      {"expired and forged", [&](SignedDirective& d) { d.Expiry = "2025-12-31T23:59:59Z"; d.Sig = otherSig; },
       "COMMAND_EXPIRED"},
      {"signed by another key", [&](SignedDirective& d) { d.Sig = otherSig; }, "COMMAND_BAD_SIG"},
      {"directiveId changed", [](SignedDirective& d) { d.DirectiveID = "dir-2"; }, "COMMAND_BAD_SIG"},
      {"epoch changed", [](SignedDirective& d) { d.EnrollEpoch = 2; }, "COMMAND_BAD_SIG"},
      {"counter changed", [](SignedDirective& d) { d.Counter = 2; }, "COMMAND_BAD_SIG"},
      {"nonce changed", [](SignedDirective& d) { d.Nonce = "n-2"; }, "COMMAND_BAD_SIG"},
      {"issuedAt changed", [](SignedDirective& d) { d.IssuedAt = "2025-12-31T23:59:01Z"; }, "COMMAND_BAD_SIG"},
      {"expiry extended", [](SignedDirective& d) { d.Expiry = "2026-01-01T00:06:00Z"; }, "COMMAND_BAD_SIG"},
      {"expiry same instant, other text", [](SignedDirective& d) { d.Expiry = "2026-01-01T01:05:00+01:00"; },
       "COMMAND_BAD_SIG"},
      {"action changed", [](SignedDirective& d) { d.Action = "suspend"; }, "COMMAND_BAD_SIG"},
      {"args whitespace", [](SignedDirective& d) { d.Args = R"({"why": "test"})"; }, "COMMAND_BAD_SIG"},
      {"args dropped", [](SignedDirective& d) { d.Args.clear(); }, "COMMAND_BAD_SIG"},
      {"pid changed", [](SignedDirective& d) { d.Target.PID = 4243; }, "COMMAND_BAD_SIG"},
      {"start time changed", [](SignedDirective& d) { d.Target.StartTimeUnixMs += 1; }, "COMMAND_BAD_SIG"},
      {"image hash dropped", [](SignedDirective& d) { d.Target.ImageSha256.clear(); }, "COMMAND_BAD_SIG"},
      {"name changed", [](SignedDirective& d) { d.Target.Name = "y"; }, "COMMAND_BAD_SIG"},
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly signed directive, so no change carries over into the next
    // case.
    SignedDirective d = valid();
    c.change(d);
    EXPECT_EQ(words(verify(d)), c.expected) << c.name;
  }
}

// The wire text embeds Args as typed, spaces and tab included, and the decoded directive must
// equal the signed one. The decoder therefore keeps the raw bytes of "args" rather than
// re-serialising them. Doubled braces are fmt escapes for literal braces.
TEST(Verify, DirectiveDecodedFromItsWireText) {
  SignedDirective d = unsignedDirective();
  d.Args = "{ \"why\" :\t\"test\" }";
  d = signedBy(anchorPair(), d);
  const std::string wire = fmt::format(
      R"({{"directiveId":"dir-1","targetAgentGuid":"agent-1","enrollEpoch":1,"counter":1,"nonce":"n-1",)"
      R"("issuedAt":"2025-12-31T23:59:00Z","expiry":"2026-01-01T00:05:00Z","action":"kill","args": {} ,)"
      R"("targetIdentity":{{"pid":4242,"startTimeUnixMs":1765000050000,"imageSha256":"ab","name":"x"}},"sig":"{}"}})",
      d.Args, d.Sig);
  const auto decoded = command::DecodeSignedDirective(wire);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, d);
  EXPECT_EQ(words(verify(*decoded)), "ok");
  // The same value re-encoded is other bytes: the signature no longer holds.
  auto reencoded = *decoded;
  // json::compact of the same value drops the spaces and tab, so the bytes no longer match what
  // was signed.
  reencoded.Args = json::compact(json::parse(d.Args).value());
  EXPECT_EQ(words(verify(reencoded)), "COMMAND_BAD_SIG");
}

// A 31-byte, a 33-byte and an empty key each give COMMAND_BAD_SIG rather than a throw or another
// refusal.
TEST(Verify, KeysOfTheWrongLengthVerifyNothing) {
  const SignedDirective d = valid();
  for (const std::string& key : {anchorPair().publicKey.substr(0, 31), anchorPair().publicKey + "x", std::string()}) {
    EXPECT_EQ(words(Verify(key, "agent-1", kNow, d)), "COMMAND_BAD_SIG") << key.size();
  }
}

// at equals the expiry of unsignedDirective, five minutes after kNow. That instant still passes
// and one nanosecond later fails. A tenth fraction digit is cut, not rounded, so ".0000000019"
// counts as one nanosecond. Offsets are moved to UTC before comparing, and a pre-epoch expiry is
// compared correctly against SysTime{}.
TEST(Verify, ExpiryInstantItselfIsStillValid) {
  struct Case {
    std::string expiry;
    SysTime now;
    std::string expected;
  };
  const SysTime at = kNow + 5min;
  const std::vector<Case> cases = {
      {"2026-01-01T00:05:00Z", at, "ok"},
      {"2026-01-01T00:05:00Z", at + 1ns, "COMMAND_EXPIRED"},
      {"2026-01-01T00:05:00Z", at - 1ns, "ok"},
      {"2026-01-01T00:05:00.000000001Z", at + 1ns, "ok"},
      {"2026-01-01T00:05:00.000000001Z", at + 2ns, "COMMAND_EXPIRED"},
      {"2026-01-01T00:05:00.0000000019Z", at + 1ns, "ok"},
      {"2026-01-01T00:05:00.0000000019Z", at + 2ns, "COMMAND_EXPIRED"},
      {"2026-01-01T01:05:00.5+01:00", at + 500ms, "ok"},
      {"2026-01-01T01:05:00.5+01:00", at + 500ms + 1ns, "COMMAND_EXPIRED"},
      {"2025-12-31T23:05:00-01:00", at, "ok"},
      {"9999-12-31T23:59:59.999999999Z", at, "ok"},
      {"0001-01-01T00:00:00Z", at, "COMMAND_EXPIRED"},
      {"1969-12-31T23:59:59Z", SysTime{}, "COMMAND_EXPIRED"},
  };
  for (const Case& c : cases) {
    SignedDirective d = unsignedDirective();
    d.Expiry = c.expiry;
    // Expiry is signed, so each case signs again after setting it; otherwise every case would end
    // in COMMAND_BAD_SIG.
    EXPECT_EQ(words(verify(signedBy(anchorPair(), d), c.now)), c.expected) << c.expiry;
  }
}

// Rejected here: a missing zone, seconds or fraction digits; a space or lowercase letter as
// separator; fields out of range (month 13, February 29 of a non-leap year, hour 24, minute or
// second 60); an offset without a colon or out of range; trailing text; a sign before the year;
// and a two-digit year.
TEST(Verify, ExpiryTextIsStrictRFC3339) {
  for (const std::string_view bad :
       {"", "2026-01-01T00:05:00", "2026-01-01 00:05:00Z", "2026-01-01t00:05:00Z", "2026-01-01T00:05:00z",
        "2026-01-01T00:05Z", "2026-13-01T00:05:00Z", "2026-02-29T00:05:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01T00:60:00Z", "2026-01-01T00:05:60Z", "2026-01-01T00:05:00.Z",
        "2026-01-01T00:05:00+0100", "2026-01-01T00:05:00+24:00", "2026-01-01T00:05:00+01:60",
        "2026-01-01T00:05:00Z ", "+2026-01-01T00:05:00Z", "26-01-01T00:05:00Z"}) {
    EXPECT_FALSE(command::parseExpiry(bad).has_value()) << bad;
  }
  // A -00:30 offset means UTC is half an hour later than the local reading, so 1800 seconds are
  // added.
  EXPECT_EQ(command::parseExpiry("2024-02-29T12:00:00-00:30"),
            (command::Instant{1'709'208'000 + 1800, 0}));
  EXPECT_EQ(command::parseExpiry("1970-01-01T00:00:00.25Z"), (command::Instant{0, 250'000'000}));
  // Whole seconds are floored and the nanoseconds stay positive, so 0.25 seconds before the epoch
  // is {-1, 750000000}, not {0, -250000000}. instantOf normalises a SysTime the same way.
  EXPECT_EQ(command::parseExpiry("1969-12-31T23:59:59.75Z"), (command::Instant{-1, 750'000'000}));
  // Any number of fraction digits; those past the ninth are dropped.
  EXPECT_EQ(command::parseExpiry("1970-01-01T00:00:00.0000000001Z"), (command::Instant{0, 0}));
  EXPECT_EQ(command::parseExpiry("1970-01-01T00:00:00.1234567899999Z"), (command::Instant{0, 123'456'789}));
  EXPECT_EQ(command::instantOf(SysTime{} - 250ms), (command::Instant{-1, 750'000'000}));
}

// ---- Ed25519 vectors through the directive's signature steps -------------------

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Steps 3 and 6 of Verify for a signature given as it arrives, in Base64.
std::string signatureWord(std::string_view key, std::string_view message, std::string_view sigText) {
  const auto raw = command::decodeSignature(sigText);
  if (!raw || !command::verifySignature(key, message, *raw)) {
    return "COMMAND_BAD_SIG";
  }
  return "ok";
}

// For each of the five vectors: the raw signature must pass, and the same signature with one bit
// of byte 10 flipped must fail. keyFromSeed must also reproduce the vector's public key. A
// directive signed with that key must verify, while the vector's own signature, valid for another
// message, must not.
TEST(Ed25519Vectors, Rfc8032ThroughTheDirectivePath) {
  const std::filesystem::path file = BW_TESTDATA_DIR "/ed25519/rfc8032/rfc8032_section7.1_ed25519.json";
  if (!std::filesystem::exists(file)) {
    GTEST_SKIP() << "no test corpus at " << file;
  }
  const auto doc = json::parse(readAll(file.string()));
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ((*doc)["vectors"].size(), 5U);
  for (const auto& v : (*doc)["vectors"]) {
    const std::string name = v["name"].get<std::string>();
    const std::string key = fromHex(v["public_key"].get<std::string>());
    const std::string message = fromHex(v["message"].get<std::string>());
    const std::string sig = fromHex(v["signature"].get<std::string>());
    EXPECT_EQ(signatureWord(key, message, crypto::encodeBase64(sig)), "ok") << name;
    std::string flipped = sig;
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    EXPECT_EQ(signatureWord(key, message, crypto::encodeBase64(flipped)), "COMMAND_BAD_SIG") << name;

    // A whole directive signed with the vector's secret key.
    const auto pair = command::testing::keyFromSeed(fromHex(v["secret_key"].get<std::string>()));
    ASSERT_EQ(pair.publicKey, key) << name;
    const SignedDirective d = signedBy(pair, unsignedDirective());
    EXPECT_EQ(words(Verify(key, "agent-1", kNow, d)), "ok") << name;
    SignedDirective foreign = d;
    foreign.Sig = crypto::encodeBase64(sig);  // a valid signature of another message
    EXPECT_EQ(words(Verify(key, "agent-1", kNow, foreign)), "COMMAND_BAD_SIG") << name;
  }
}

// Signatures are hex-decoded and re-encoded as Base64, so vectors with a signature of the wrong
// length are refused at the decoding step before any Ed25519 check. The closing counts catch a
// corpus that is cut short or swapped.
TEST(Ed25519Vectors, WycheproofThroughTheDirectivePath) {
  const std::filesystem::path file = BW_TESTDATA_DIR "/ed25519/wycheproof/ed25519_test.json";
  if (!std::filesystem::exists(file)) {
    GTEST_SKIP() << "no test corpus at " << file;
  }
  const auto doc = json::parse(readAll(file.string()));
  ASSERT_TRUE(doc.has_value());
  int valid = 0, invalid = 0;
  for (const auto& group : (*doc)["testGroups"]) {
    const std::string key = fromHex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      const std::string message = fromHex(t["msg"].get<std::string>());
      const std::string sigText = crypto::encodeBase64(fromHex(t["sig"].get<std::string>()));
      const bool expectValid = t["result"].get<std::string>() == "valid";
      (expectValid ? valid : invalid)++;
      EXPECT_EQ(signatureWord(key, message, sigText), expectValid ? "ok" : "COMMAND_BAD_SIG")
          << "tcId " << t["tcId"].get<int>() << ": " << t["comment"].get<std::string>();
    }
  }
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(invalid, 63);
}

// ---- Anchor and rotation -----------------------------------------------------------

std::string words(const std::expected<std::string, Refusal>& key) {
  // The key is shown as Base64 so a test can compare it with the anchor text it came from.
  return key ? crypto::encodeBase64(*key) : std::string(command::word(key.error()));
}

// AnchorPubKey reports COMMAND_NO_ANCHOR here, so the test key is exercised through anchorFromText
// instead.
TEST(Anchor, ThisBuildPinsNoAnchor) { EXPECT_EQ(words(command::AnchorPubKey()), "COMMAND_NO_ANCHOR"); }

// Padded standard Base64 of 32 bytes is accepted. 31 or 33 bytes, a form without "=" padding, the
// URL alphabet and the empty string each give COMMAND_KEY_UNCHAINED.
TEST(Anchor, FromText) {
  const std::pair<std::string, std::string> cases[] = {
      {bw::testing::kTestAnchorPublicBase64, bw::testing::kTestAnchorPublicBase64},
      {crypto::encodeBase64(std::string(32, '\0')), "COMMAND_NO_ANCHOR"},
      {crypto::encodeBase64(std::string(31, '\x01')), "COMMAND_KEY_UNCHAINED"},
      {crypto::encodeBase64(std::string(33, '\x01')), "COMMAND_KEY_UNCHAINED"},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "COMMAND_KEY_UNCHAINED"},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "COMMAND_KEY_UNCHAINED"},
      {"", "COMMAND_KEY_UNCHAINED"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(words(command::anchorFromText(text)), expected) << text;
  }
  EXPECT_EQ(command::anchorFromText(bw::testing::kTestAnchorPublicBase64).value(), anchorPair().publicKey);
}

// A rotation counts only when the anchor itself signed it, and only for one step: a key signed by
// itself or by a rotated key is refused. No rotation, or one with an empty new key, leaves the
// anchor in force whatever its Sig holds.
TEST(TrustedKey, OneHandOverFromTheAnchor) {
  using command::KeyRotation;
  using command::testing::rotationTo;
  const auto& anchor = anchorPair();
  const auto& next = strangerPair();
  const std::string anchorText = crypto::encodeBase64(anchor.publicKey);
  const std::string nextText = crypto::encodeBase64(next.publicKey);
  const auto third = command::testing::keyFromSeed(std::string(32, '\x07'));
  struct Case {
    std::string name;
    std::optional<KeyRotation> rotation;
    std::string expected;
  };
  // Correctly signed by the anchor but naming a 31-byte key, so the refusal comes from the key's
  // length, not from the signature.
  KeyRotation short31 = {.NewPubKey = crypto::encodeBase64(next.publicKey.substr(0, 31)), .IssuedAt = "t", .Sig = {}};
  short31.Sig = crypto::encodeBase64(command::testing::sign(anchor, command::rotationMessage(short31)));
  KeyRotation tamperedKey = rotationTo(anchor, next);
  tamperedKey.NewPubKey = crypto::encodeBase64(third.publicKey);
  KeyRotation tamperedTime = rotationTo(anchor, next);
  tamperedTime.IssuedAt = "2026-01-02T00:00:00Z";
  KeyRotation shortSig = rotationTo(anchor, next);
  // Drops the signature's last byte and re-encodes it, so the Base64 is well formed but holds 63
  // bytes.
  shortSig.Sig = crypto::encodeBase64(crypto::decodeBase64(shortSig.Sig)->substr(0, 63));
  const std::vector<Case> cases = {
      {"no rotation", std::nullopt, anchorText},
      {"empty new key", KeyRotation{.NewPubKey = {}, .IssuedAt = "x", .Sig = "garbage"}, anchorText},
      {"signed by the anchor", rotationTo(anchor, next), nextText},
      {"signed by an untrusted key", rotationTo(next, next), "COMMAND_KEY_UNCHAINED"},
      {"chained from a rotated key", rotationTo(next, third), "COMMAND_KEY_UNCHAINED"},
      {"new key of 31 bytes", short31, "COMMAND_KEY_UNCHAINED"},
      {"new key swapped", tamperedKey, "COMMAND_KEY_UNCHAINED"},
      {"issuedAt changed", tamperedTime, "COMMAND_KEY_UNCHAINED"},
      {"signature of 63 bytes", shortSig, "COMMAND_KEY_UNCHAINED"},
      {"signature not Base64", KeyRotation{.NewPubKey = nextText, .IssuedAt = "t", .Sig = "%%%"},
       "COMMAND_KEY_UNCHAINED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words(command::TrustedKey(anchor.publicKey, c.rotation)), c.expected) << c.name;
  }
}

TEST(TrustedKey, RotationMessageLayout) {
  const command::KeyRotation rotation{.NewPubKey = "AB==", .IssuedAt = "t1", .Sig = "ignored"};
  // The expected hex pins every byte rotationMessage produces for this rotation, so any change to
  // its layout fails here.
  EXPECT_EQ(crypto::hex(command::rotationMessage(rotation)), "42574b4b524f540a" "0000000441423d3d" "000000027431");
}

}  // namespace
}  // namespace bw
