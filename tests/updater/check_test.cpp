// The release manifest check against a local release server: versions,
// "minVersion", assets, checksum list, signatures, transport limits.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "updater/internal/steps.h"

namespace bw::updater {
namespace {

using bw::testing::ReleaseTest;
using namespace std::chrono_literals;

// Each case is checked in both orders, so Compare must be antisymmetric. Missing components count
// as 0 ("0.6" equals "0.6.0"), a leading "v", "-rc1", "+abc" and outer blanks are ignored, and a
// non-numeric component counts as 0. "V1.2" sorts below "0.9" as if its first component were 0:
// {0,2} against {0,9}.
TEST(CompareTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.7.0", "0.6.0", 1},  {"0.6.0", "0.6", 0},        {"1.10.0", "1.9.9", 1},     {"v0.6.0", "0.6.0", 0},
      {"0.6.0-rc1", "0.6.0", 0}, {"0.6.0+abc", "0.6.1", -1}, {"V1.2", "0.9", -1},       {" 0.6.1 ", "0.6.0", 1},
      {"0.6.x", "0.6.0", 0},  {"", "0", 0},               {"1. 2", "1.2", 0},         {"0.6.0.1", "0.6", 1},
      {"99999999999999999999", "1", -1},  // does not fit: counts as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(SplitVerTest, Components) {
  // One lowercase "v" is dropped and everything from "-" on is ignored. In "vv1" the second "v"
  // makes the single component 0, and the empty middle of "1..2" also becomes 0.
  EXPECT_EQ(splitVer("v1.2.3-rc.4"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(splitVer("vv1"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(splitVer("1..2"), (std::vector<std::int64_t>{1, 0, 2}));
}

TEST(FindSumTest, Lines) {
  const std::string sums =
      "aaaa  brackenwatch-agent-linux-amd64.zip\n"
      "bbbb extra brackenwatch-agent-linux-amd64\n"  // three fields: never matches
      "cccc *brackenwatch-agent-linux-amd64\n"
      "dddd  brackenwatch-agent-linux-amd64\n";
  // Only lines with exactly two fields count, with the name compared exactly, so the ".zip" line
  // is skipped. The "*" marker is stripped, and the first match wins: "cccc" comes before "dddd".
  EXPECT_EQ(findSum(sums, "brackenwatch-agent-linux-amd64"), "cccc");
  // Tabs and a trailing CR are tolerated, the digest's case is kept, the name match is
  // case-sensitive, and empty input gives "".
  EXPECT_EQ(findSum("EEEE\t brackenwatch-agent-linux-amd64\r\n", "brackenwatch-agent-linux-amd64"), "EEEE");
  EXPECT_EQ(findSum(sums, "Brackenwatch-agent-linux-amd64"), "");
  EXPECT_EQ(findSum("", "x"), "");
}

TEST(BaseOrTest, CallerBaseIsKeptElseBuiltInOrigin) {
  // A non-empty base is returned unchanged, trailing slash included. An empty one gives the
  // built-in origin without its trailing slash.
  EXPECT_EQ(baseOr("https://mirror.example/"), "https://mirror.example/");
  const std::string builtIn = baseOr("");
  EXPECT_FALSE(builtIn.ends_with('/'));
  EXPECT_TRUE(std::string(build::kDownloadOrigin).starts_with(builtIn));
  EXPECT_EQ(ApplyOptions{}.baseOr(), builtIn);
}

TEST(ParseManifestTest, FieldsAndTypeErrors) {
  // The unknown key "extra" is ignored, and a null asset decodes as an asset with empty fields.
  auto manifest = parseManifest(R"({"version":"v0.7.0","released":"2026-01-02","channel":"stable",
      "mandatory":true,"minVersion":"0.5.0","notes":"n","extra":[1],
      "assets":{"linux-amd64":{"file":"f","sha256":"ab"},"darwin-arm64":null}})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "v0.7.0");
  EXPECT_EQ(manifest->Released, "2026-01-02");
  EXPECT_TRUE(manifest->Mandatory);
  EXPECT_EQ(manifest->Assets.at("linux-amd64").SHA256, "ab");
  EXPECT_EQ(manifest->Assets.at("darwin-arm64").File, "");

  // null decodes like an object without keys.
  for (const char* empty : {"null", " null\n", "{}"}) {
    const auto none = parseManifest(empty);
    ASSERT_TRUE(none) << empty << ": " << none.error().message();
    EXPECT_EQ(none->Version, "") << empty;
    EXPECT_FALSE(none->Mandatory) << empty;
    EXPECT_TRUE(none->Assets.empty()) << empty;
  }

  // Each of these is rejected: wrong types (a string for a bool, an array for assets, a number for
  // file), a top-level array, a cut-off document and empty input.
  for (const char* bad : {R"({"mandatory":"yes"})", R"({"assets":[]})", R"({"assets":{"linux-amd64":{"file":1}}})",
                          R"([])", "{", ""}) {
    EXPECT_FALSE(parseManifest(bad)) << bad;
  }
}

class CheckTest : public ReleaseTest {
 protected:
  // The current version defaults to 0.6.0, which every case in VersionsAndAssets is measured
  // against.
  bw::Result<Result> check(const std::string& current = "0.6.0", const Client* with = nullptr) {
    return Check(ctx, server.base(), current, with != nullptr ? *with : client());
  }
};

TEST_F(CheckTest, VersionsAndAssets) {
  struct Case {
    const char* name;
    const char* manifest;
    bool available;
    bool mandatory;
    const char* file;
    const char* sha;
  };
  // Available is set only for a newer version. Mandatory comes from the flag even when the release
  // is not newer, or from a minVersion above the current one: 0.7.0 above 0.6.0 is mandatory, an
  // equal minVersion is not. The linux-amd64 entry supplies the file and digest; when its file
  // name is missing, the default name is used and its digest is kept.
  const Case cases[] = {
      {"newer", R"({"version":"0.7.0","assets":{"linux-amd64":{"file":"agent-0.7.0","sha256":"abc"}}})", true, false,
       "agent-0.7.0", "abc"},
      {"equal and mandatory", R"({"version":"0.6.0","mandatory":true})", false, true,
       "brackenwatch-agent-linux-amd64", ""},
      {"older", R"({"version":"0.5.9"})", false, false, "brackenwatch-agent-linux-amd64", ""},
      {"minVersion above current", R"({"version":"v0.7.0","minVersion":"0.7.0"})", true, true,
       "brackenwatch-agent-linux-amd64", ""},
      {"minVersion equal to current", R"({"version":"0.7.0","minVersion":"0.6.0"})", true, false,
       "brackenwatch-agent-linux-amd64", ""},
      {"asset without file name keeps its digest", R"({"version":"0.7.0","assets":{"linux-amd64":{"sha256":"d1"}}})",
       true, false, "brackenwatch-agent-linux-amd64", "d1"},
      {"other platforms only", R"({"version":"0.7.0","assets":{"windows-amd64":{"file":"a.exe","sha256":"e"}}})",
       true, false, "brackenwatch-agent-linux-amd64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveDownload("latest.json", c.manifest);
    auto result = check();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Available, c.available);
    EXPECT_EQ(result->Mandatory, c.mandatory);
    EXPECT_EQ(result->asset.File, c.file);
    EXPECT_EQ(result->asset.SHA256, c.sha);
    // The binary URL is always base + "/downloads/" + the chosen file name.
    EXPECT_EQ(result->BinURL, server.base() + "/downloads/" + c.file);
    EXPECT_EQ(result->Current, "0.6.0");
  }
}

TEST_F(CheckTest, CarriesChannelAndNotes) {
  serveDownload("latest.json", R"({"version":"0.7.0","channel":"beta","notes":"Faster \u003cb\u003e","x":1})");
  auto result = check();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Latest, "0.7.0");
  EXPECT_EQ(result->Channel, "beta");
  EXPECT_EQ(result->Notes, "Faster <b>");
}

TEST_F(CheckTest, Failures) {
  auto missing = check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "manifest HTTP 404");

  // The body is valid and newer, yet the 500 status alone fails the check.
  server.serve("/downloads/latest.json", R"({"version":"9.9.9"})", 500);
  ASSERT_FALSE(check());
  // The route persists, so this second call gets the same 500.
  EXPECT_EQ(check().error().message(), "manifest HTTP 500");

  serveDownload("latest.json", R"({"version":)");
  EXPECT_FALSE(check());

  serveDownload("latest.json", R"({"version":7})");
  EXPECT_FALSE(check());
}

TEST_F(CheckTest, FollowsRedirects) {
  server.redirect("/downloads/latest.json", 302, "/mirror/latest.json");
  // The second hop uses an absolute Location. The final route must be requested exactly once.
  server.redirect("/mirror/latest.json", 301, server.base() + "/final/latest.json");
  server.serve("/final/latest.json", R"({"version":"0.7.0"})");
  auto result = check();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Available);
  EXPECT_EQ(server.hits("/final/latest.json"), 1);
}

TEST_F(CheckTest, RedirectNeverLeavesTls) {
  // A redirect from https to plain http is refused, and the error is wrapped with the original
  // URL.
  server.redirect("/downloads/latest.json", 302, "http://127.0.0.1:9/latest.json");
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Get \"" + server.base() + "/downloads/latest.json\": "));
  EXPECT_NE(result.error().message().find("refusing redirect from https to \"http://127.0.0.1:9/latest.json\""),
            std::string::npos)
      << result.error().message();
}

TEST_F(CheckTest, ManifestIsCutAtOneMebibyte) {
  // A valid document of exactly 1 MiB followed by garbage: the garbage is
  // never read.
  const std::string head = R"({"version":"0.7.0","notes":")";
  // The 2 subtracted leaves room for the closing quote and brace, so the document ends exactly at
  // the limit and the garbage after it lies beyond the cut.
  std::string exact = head + std::string(kManifestLimit - head.size() - 2, 'n') + "\"}";
  ASSERT_EQ(exact.size(), kManifestLimit);
  serveDownload("latest.json", exact + "garbage");
  auto result = check();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Notes.size(), kManifestLimit - head.size() - 2);

  // One byte more and the cut document no longer decodes.
  serveDownload("latest.json", head + std::string(kManifestLimit, 'n') + "\"}");
  EXPECT_FALSE(check());
}

TEST_F(CheckTest, StallingServerHitsTheTimeLimit) {
  server.stall("/downloads/latest.json");
  Client quick = client();
  // The stalled route holds for 60 seconds, so the error can only come from the 300ms
  // fetchTimeout.
  quick.fetchTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = check("0.6.0", &quick);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("time limit of 300ms exceeded"), std::string::npos)
      << result.error().message();
  EXPECT_LT(elapsed, 5s);
}

TEST_F(CheckTest, CancellationAbortsTheRequest) {
  server.stall("/downloads/latest.json");
  // The cancel comes after 200ms, while the request is held by the stall.
  std::thread canceller([this] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = check();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Get \"" + server.base() + "/downloads/latest.json\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CheckTest, UntrustedServerIsRefused) {
  serveDownload("latest.json", R"({"version":"0.7.0"})");
  Client systemStore = client();
  // With caFile cleared the client falls back to the system store, which does not trust the test
  // CA.
  systemStore.caFile.clear();
  EXPECT_FALSE(check("0.6.0", &systemStore));
}

// With no pinned key, no .sig file is requested at all.
TEST_F(CheckTest, NoKeyFetchesNoSignature) {
  serveDownload("latest.json", R"({"version":"0.7.0"})");
  ASSERT_TRUE(check());
  EXPECT_EQ(server.hits("/downloads/latest.json"), 1);
  EXPECT_EQ(server.hits("/downloads/latest.json.sig"), 0);
}

class SignatureTest : public ReleaseTest {
 protected:
  // A fresh Ed25519 key per test.
  bw::testing::TestSigner signer;
  const std::string manifest = R"({"version":"0.7.0"})";
};

TEST_F(SignatureTest, ManifestSignature) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> sig;  // nullopt: no .sig file
    std::string error;               // empty: accepted
  };
  const std::string good = signer.sign(manifest);
  bw::testing::TestSigner other;
  // A 63-byte signature fails as a failed verification, not as malformed. Text that is not base64
  // is malformed. A 31-byte key or text that is not base64 fails as an invalid pinned key, even
  // when the signature is good. Blanks and CRLF around a signature are trimmed.
  const Case cases[] = {
      {"valid", signer.publicKey(), good, ""},
      {"valid with blanks and line break", signer.publicKey(), "  " + good + "\r\n", ""},
      {"forged: other key", signer.publicKey(), other.sign(manifest),
       "update manifest latest.json failed signature verification"},
      {"forged: other bytes", signer.publicKey(), signer.sign(manifest + " "),
       "update manifest latest.json failed signature verification"},
      {"signature too short", signer.publicKey(), bw::testing::base64(std::string(63, 'x')),
       "update manifest latest.json failed signature verification"},
      {"not base64", signer.publicKey(), "***", "malformed latest.json.sig"},
      {"missing", signer.publicKey(), std::nullopt, "update signature latest.json.sig unavailable: HTTP 404"},
      {"key too short", bw::testing::base64(std::string(31, 'k')), good, "invalid pinned update key"},
      {"key not base64", "not a key", good, "invalid pinned update key"},
  };
  serveDownload("latest.json", manifest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sig) {
      serveDownload("latest.json.sig", *c.sig);
    } else {
      // An explicit 404, because a .sig route set by an earlier iteration would otherwise persist.
      server.serve("/downloads/latest.json.sig", "", 404);
    }
    auto result = Check(ctx, server.base(), "0.6.0", client(c.key));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(result->Available);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(SignatureTest, ChecksumListSignature) {
  const std::string sums = "abcd  brackenwatch-agent-linux-amd64\n";
  serveDownload("SHA256SUMS", sums);
  serveDownload("SHA256SUMS.sig", signer.sign(sums));
  auto digest = fetchSum(ctx, server.base(), "brackenwatch-agent-linux-amd64", client(signer.publicKey()));
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, "abcd");

  // The signature covers a different list from the one served, so the list is rejected.
  serveDownload("SHA256SUMS.sig", signer.sign("0000  brackenwatch-agent-linux-amd64\n"));
  digest = fetchSum(ctx, server.base(), "brackenwatch-agent-linux-amd64", client(signer.publicKey()));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "update manifest SHA256SUMS failed signature verification");
}

TEST_F(ReleaseTest, FetchSumFailures) {
  auto digest = fetchSum(ctx, server.base(), "f", client());
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "SHA256SUMS HTTP 404");

  serveDownload("SHA256SUMS", "abcd  other\n");
  digest = fetchSum(ctx, server.base(), "f", client());
  ASSERT_FALSE(digest);
  // The list loads, but no line names "f".
  EXPECT_EQ(digest.error().message(), "no checksum for f");
}

TEST_F(ReleaseTest, FetchTextIsCutAt64KiB) {
  serveDownload("big.txt", std::string(kTextLimit + 10, 't'));
  auto text = fetchText(ctx, server.base() + "/downloads/big.txt", client());
  ASSERT_TRUE(text) << text.error().message();
  // An over-long body is cut at kTextLimit rather than rejected.
  EXPECT_EQ(text->size(), kTextLimit);

  auto missing = fetchText(ctx, server.base() + "/downloads/none", client());
  ASSERT_FALSE(missing);
  // fetchText's error carries no prefix; callers such as fetchSum add their own.
  EXPECT_EQ(missing.error().message(), "HTTP 404");
}

}  // namespace
}  // namespace bw::updater
