// Download, verification and start of the applier against a local release
// server. The "executable" served is a small shell script that records how
// it was started, so nothing real is replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "updater/internal/steps.h"

namespace bw::updater {
namespace {

using bw::testing::readText;
using bw::testing::ReleaseTest;
using bw::testing::sha256Hex;
using bw::testing::waitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Appends its name and arguments to "started" beside itself.
std::string standIn(const std::string& name) {
  // The script appends one line, its name followed by its arguments, to a file named started in
  // its own folder. A test can then tell which staged copy ran and with which arguments. The ">>"
  // keeps every start when two copies run from one folder.
  return "#!/bin/sh\necho " + name + " \"$@\" >> \"$(dirname \"$0\")/started\"\n";
}

// Each test starts from a release marked available at 0.7.0, whose binary URL is the server's
// download route for the default asset file. Files are staged into dir/staging for the target
// dir/bin/agent, which is never created. The digest is left for each test to set.
class ApplyTest : public ReleaseTest {
 protected:
  // BinURL is derived from asset.File only here. Tests that serve the binary elsewhere overwrite
  // BinURL directly.
  void SetUp() override {
    release.Available = true;
    release.Latest = "0.7.0";
    release.asset.File = std::string(kDefaultAssetFile);
    release.BinURL = server.base() + "/downloads/" + release.asset.File;
    options = {.target = (dir / "bin/agent").string(), .mode = "tray", .folder = staging.string(),
               .base = server.base()};
  }

  // A null pointer uses the fixture's default client. Passing one lets a test shrink
  // downloadTimeout or downloadLimit for a single call.
  bw::Result<void> apply(const Client* with = nullptr) {
    return Apply(ctx, release, options, with != nullptr ? *with : client());
  }

  [[nodiscard]] bool exists(const std::string& name) const { return fs::exists(staging / name); }
  [[nodiscard]] std::string started() const { return readText(staging / "started"); }
  // Apply can return before the started script has written its line, so this polls for the line
  // for at most waitUntil's default ten seconds.
  bool waitStarted(const std::string& line) const {
    return waitUntil([&] { return started().find(line) != std::string::npos; });
  }

  const std::string binary = standIn("new");
  fs::path staging = dir / "staging";
  // Result here is the updater's check result. bw::Result<void> is the status type that Apply
  // returns.
  Result release;
  ApplyOptions options;
};

// Four ways to a verified digest: the manifest digest as is; the manifest digest in upper case
// padded with blanks; an empty manifest digest with a SHA256SUMS list; and a list line using the
// '*' binary marker. Each way must stage the file with mode 0755, leave no .part file and start
// it.
TEST_F(ApplyTest, VerifiedDigestStartsTheApplier) {
  struct Case {
    const char* name;
    std::string manifestDigest;
    std::optional<std::string> sums;  // SHA256SUMS body
  };
  const std::string digest = sha256Hex(binary);
  std::string upper = digest;
  // toupper takes its argument through unsigned char, because passing a negative char to it is
  // undefined.
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // In the third case the matching line comes after a line for another file, so the lookup has to
  // go by file name rather than by position. An empty manifestDigest is what sends Apply to the
  // list.
  const Case cases[] = {
      {"manifest digest", digest, std::nullopt},
      {"manifest digest in upper case with blanks", " \t" + upper + "\n", std::nullopt},
      {"SHA256SUMS", "", "0000  other\n" + digest + "  " + std::string(kDefaultAssetFile) + "\n"},
      {"SHA256SUMS binary marker", "", upper + " *" + std::string(kDefaultAssetFile) + "\n"},
  };
  serveDownload(release.asset.File, binary);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line left by an earlier case would satisfy this case's waitStarted.
    fs::remove(staging / "started");
    release.asset.SHA256 = c.manifestDigest;
    // Server routes persist across iterations, so the fourth case's list replaces the third's.
    if (c.sums) {
      serveDownload("SHA256SUMS", *c.sums);
    }
    auto result = apply();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(readText(staging / "brackenwatch-agent-new"), binary);
    // Masking with perms::all drops the set-id and sticky bits, so only the rwx bits are compared:
    // rwx for the owner, r-x for the group and others.
    EXPECT_EQ(fs::status(staging / "brackenwatch-agent-new").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_FALSE(exists("brackenwatch-agent-new.part"));
    EXPECT_TRUE(waitStarted("new apply-update --target " + options.target + " --mode tray\n")) << started();
  }
}

TEST_F(ApplyTest, ApplierInheritsNoDescriptors) {
  // The probe reports whether its own descriptor 100 is open by looking for it under /proc/$$/fd.
  const std::string probe =
      "#!/bin/sh\n"
      "if [ -e /proc/$$/fd/100 ]; then s=open; else s=closed; fi\n"
      "echo fd100=$s >> \"$(dirname \"$0\")/started\"\n";
  serveDownload(release.asset.File, probe);
  release.asset.SHA256 = sha256Hex(probe);
  // dup2 never sets close-on-exec on the new descriptor, so fd 100 stays open across exec unless
  // the applier start closes it.
  const int inherited = ::dup2(STDERR_FILENO, 100);  // without close-on-exec
  ASSERT_EQ(inherited, 100);
  // The close comes straight after Apply and before the assertions, so a failing ASSERT cannot
  // leave fd 100 open for later tests.
  auto result = apply();
  ::close(inherited);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(waitStarted("fd100=closed\n")) << started();
}

TEST_F(ApplyTest, NoPublishedDigestRefusesAndNeverStarts) {
  serveDownload(release.asset.File, binary);
  // The first pass gets 404 for SHA256SUMS. The second serves a list that names only another file.
  for (const bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "list without the file" : "no list");
    if (withList) {
      serveDownload("SHA256SUMS", "abcd  some-other-file\n");
    }
    ::testing::internal::CaptureStdout();
    auto result = apply();
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "refusing to install: no published SHA-256 for brackenwatch-agent-linux-amd64");
    EXPECT_EQ(logged, "") << "the checksum list's own error is dropped, not logged";
    // The download still happens and stays staged, but it has no execute bit for anyone and is
    // never started.
    ASSERT_TRUE(exists("brackenwatch-agent-new"));
    const auto perms = fs::status(staging / "brackenwatch-agent-new").permissions();
    EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
    EXPECT_FALSE(exists("started"));
  }
}

TEST_F(ApplyTest, MismatchRemovesTheStagedFile) {
  serveDownload(release.asset.File, binary);
  // The wanted digest is padded with spaces. The expected error quotes it as given, spaces
  // included, while "got" is the computed lowercase hex.
  release.asset.SHA256 = " " + sha256Hex("something else") + " ";
  auto result = apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sha256 mismatch: got " + sha256Hex(binary) + " want " + release.asset.SHA256);
  EXPECT_FALSE(exists("brackenwatch-agent-new"));
  EXPECT_FALSE(exists("brackenwatch-agent-new.part"));
  EXPECT_FALSE(exists("started"));
}

TEST_F(ApplyTest, DownloadFailures) {
  // No route serves the binary yet, so the server answers 404.
  release.asset.SHA256 = sha256Hex(binary);
  auto missing = apply();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download: binary HTTP 404");
  EXPECT_FALSE(exists("brackenwatch-agent-new"));
  EXPECT_FALSE(exists("brackenwatch-agent-new.part"));

  // The stalled route holds the request for up to 60 seconds, so only the 300ms downloadTimeout
  // can end it quickly. The 5-second bound leaves room for slow machines.
  server.stall("/downloads/" + release.asset.File);
  Client quick = client();
  quick.downloadTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto stalled = apply(&quick);
  ASSERT_FALSE(stalled);
  // The transport error is wrapped as "download: Get \"<url>\": ".
  EXPECT_TRUE(stalled.error().message().starts_with("download: Get \"" + release.BinURL + "\": "))
      << stalled.error().message();
  EXPECT_NE(stalled.error().message().find("time limit of 300ms exceeded"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(exists("started"));
}

TEST_F(ApplyTest, NothingAvailable) {
  // Apply must refuse before touching the disk: the staging folder is not even created.
  release.Available = false;
  auto result = apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no update to apply");
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ApplyTest, RedirectedBinary) {
  // The 307 points at another path on the same server. The body fetched there is what gets
  // verified and started.
  server.redirect("/downloads/" + release.asset.File, 307, "/cdn/agent");
  server.serve("/cdn/agent", binary);
  release.asset.SHA256 = sha256Hex(binary);
  ASSERT_TRUE(apply());
  EXPECT_TRUE(waitStarted("new apply-update"));
}

TEST_F(ApplyTest, BodyBeyondTheLimitIsCut) {
  // The body is 5000 bytes longer than the script, so it exceeds the 1000-byte limit. The download
  // is cut at 1000 bytes rather than rejected, and verification then fails, reporting the digest
  // of those first 1000 bytes.
  const std::string big = binary + std::string(5000, '#');
  serveDownload(release.asset.File, big);
  release.asset.SHA256 = sha256Hex(big);
  Client small = client();
  small.downloadLimit = 1000;
  auto result = apply(&small);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sha256 mismatch: got " + sha256Hex(big.substr(0, 1000)) + " want " + release.asset.SHA256);
  EXPECT_FALSE(exists("brackenwatch-agent-new"));
}

TEST_F(ApplyTest, StagingFolderDefaultsBesideTheTarget) {
  serveDownload(release.asset.File, binary);
  release.asset.SHA256 = sha256Hex(binary);
  // With no folder given, staging falls back to an "update" folder beside the target:
  // dir/bin/agent gives dir/bin/update. The script writes started next to itself, in that folder.
  options.folder.clear();
  ASSERT_TRUE(apply());
  EXPECT_TRUE(fs::exists(dir / "bin/update/brackenwatch-agent-new"));
  EXPECT_TRUE(waitUntil([&] { return fs::exists(dir / "bin/update/started"); }));
}

// Links planted at the staging folder's fixed names (by the account that
// owned the folder before the agent ran as root) lead nowhere: the files
// they point at keep their content, missing ones are not made, and the
// update goes through with files of the folder's own.
TEST_F(ApplyTest, PlantedLinksAtTheStagingNamesChangeNothingOutside) {
  serveDownload(release.asset.File, binary);
  release.asset.SHA256 = sha256Hex(binary);
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  bw::testing::writeText(outside / "victim", "kept");
  fs::create_directories(staging);
  // The .part link points at a file that exists. The .lock link points at a name that does not
  // exist, so creating through it would show up as a new file outside.
  fs::create_symlink(outside / "victim", staging / "brackenwatch-agent-new.part");
  fs::create_symlink(outside / "made-by-root", staging / "brackenwatch-agent-new.lock");
  auto result = apply();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(readText(outside / "victim"), "kept");
  EXPECT_FALSE(fs::exists(outside / "made-by-root"));
  EXPECT_FALSE(fs::is_symlink(staging / "brackenwatch-agent-new"));
  EXPECT_EQ(readText(staging / "brackenwatch-agent-new"), binary);
  EXPECT_TRUE(waitStarted("new apply-update --target " + options.target + " --mode tray\n")) << started();
}

// Two attempts for different releases at once: each starts the file it
// verified itself, never the other's.
TEST_F(ApplyTest, OverlappingAttemptsStartTheirOwnFile) {
  const std::string first = standIn("first");
  const std::string second = standIn("second");
  server.serve("/downloads/first", first);
  server.serve("/downloads/second", second);
  // Both copies share options and therefore the same staging folder and staged file name. They
  // differ only in URL and digest, so the two attempts contend for the same files.
  Result a = release;
  a.BinURL = server.base() + "/downloads/first";
  a.asset.SHA256 = sha256Hex(first);
  Result b = release;
  b.BinURL = server.base() + "/downloads/second";
  b.asset.SHA256 = sha256Hex(second);
  const Client c = client();
  bw::Result<void> resultA;
  bw::Result<void> resultB;
  // Each thread writes only its own result variable, and join comes before either is read.
  std::thread other([&] { resultA = Apply(ctx, a, options, c); });
  resultB = Apply(ctx, b, options, c);
  other.join();
  ASSERT_TRUE(resultA) << resultA.error().message();
  ASSERT_TRUE(resultB) << resultB.error().message();
  ASSERT_TRUE(waitStarted("first apply-update"));
  ASSERT_TRUE(waitStarted("second apply-update"));
  const std::string lines = started();
  // Exactly two lines means each file was started once and no other start happened.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

// An Apply blocked behind another attempt must end with "context canceled" once its own context is
// cancelled.
TEST_F(ApplyTest, CancelledWhileWaitingForAnotherAttempt) {
  serveDownload(release.asset.File, binary);
  release.asset.SHA256 = sha256Hex(binary);
  server.stall("/downloads/slow");
  Result slow = release;
  slow.BinURL = server.base() + "/downloads/slow";
  // A separate context, so cancelling the fixture's ctx does not end the holder.
  Context slowCtx;
  std::thread holder([&] { (void)Apply(slowCtx, slow, options, client()); });
  // This waits until the holder's request has reached the server, so the holder is inside its
  // attempt before the second Apply begins.
  ASSERT_TRUE(waitUntil([&] { return server.hits("/downloads/slow") == 1; }));
  std::thread canceller([this] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto waited = apply();
  canceller.join();
  // Cancelling slowCtx lets the stalled holder return, so the join does not wait out the 60-second
  // stall.
  slowCtx.cancel();
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context canceled");
}

// Downloading over a longer existing file must leave only the new bytes, with no tail of the old
// content. An empty body must still create a file of size zero.
TEST(DownloadTest, ExistingStagedFileIsReplaced) {
  bw::testing::TempDir dir;
  bw::testing::ReleaseServer server(dir.path());
  server.serve("/f", "fresh");
  bw::testing::writeText(dir / "dest", "old content that is longer");
  Client client;
  // The bare Client needs the test CA to reach the server.
  client.caFile = server.caFile();
  const Context ctx;
  ASSERT_TRUE(download(ctx, server.base() + "/f", dir / "dest", client));
  EXPECT_EQ(readText(dir / "dest"), "fresh");

  server.serve("/empty", "");
  ASSERT_TRUE(download(ctx, server.base() + "/empty", dir / "zero", client));
  EXPECT_TRUE(fs::exists(dir / "zero"));
  EXPECT_EQ(fs::file_size(dir / "zero"), 0u);
}

TEST(VerifySHA256Test, Cases) {
  bw::testing::TempDir dir;
  bw::testing::writeText(dir / "f", "abc");
  // This is the lowercase digest the test expects for the three bytes "abc" written above.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verifySHA256(dir / "f", digest));
  EXPECT_TRUE(verifySHA256(dir / "f", "  BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n"));
  // Dropping the first character leaves 63 characters. The mismatch message shows the full
  // computed digest against the shortened want.
  auto shorter = verifySHA256(dir / "f", digest.substr(1));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "sha256 mismatch: got " + digest + " want " + digest.substr(1));
  // An empty digest and a missing file both fail.
  EXPECT_FALSE(verifySHA256(dir / "f", ""));
  EXPECT_FALSE(verifySHA256(dir / "missing", digest));
}

TEST(RestartCommandTest, ServiceOrTray) {
  // Only the exact mode "service" restarts through systemctl and waits. Every other mode,
  // including "" and "Service" in different case, reruns the target with "tray" and does not wait.
  const auto service = restartCommand("/opt/agent/bin/agent-file", "service");
  EXPECT_EQ(service.argv, (std::vector<std::string>{"systemctl", "restart", "brackenwatch-agent"}));
  EXPECT_TRUE(service.wait);
  for (const char* mode : {"tray", "", "Service"}) {
    const auto tray = restartCommand("/opt/agent/bin/agent-file", mode);
    EXPECT_EQ(tray.argv, (std::vector<std::string>{"/opt/agent/bin/agent-file", "tray"})) << mode;
    EXPECT_FALSE(tray.wait);
  }
  // A relative target comes back as an absolute path in argv[0].
  EXPECT_TRUE(fs::path(restartCommand("agent", "tray").argv[0]).is_absolute());
}

TEST(ReplaceExecutableTest, KeepsPermissionAndFollowsLinks) {
  bw::testing::TempDir dir;
  bw::testing::writeText(dir / "real", "old");
  fs::permissions(dir / "real", fs::perms(0750));
  fs::create_symlink(dir / "real", dir / "link");
  // Writing through the link must replace the linked file's contents, keep the link itself, and
  // keep the file's 0750 mode.
  ASSERT_TRUE(replaceExecutable(dir / "link", "new bytes"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(readText(dir / "real"), "new bytes");
  EXPECT_EQ(fs::status(dir / "real").permissions() & fs::perms::all, fs::perms(0750));

  // A file that did not exist before gets mode 0755.
  ASSERT_TRUE(replaceExecutable(dir / "fresh", "x"));
  EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, fs::perms(0755));

  EXPECT_FALSE(replaceExecutable(dir / "no-such-folder/agent", "x"));
  // Nothing but the files above is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// The applier waits only for the agent that started it from the target it
// replaces: the process whose executable is the target.
TEST(ReplacedAgentTest, OnlyAParentRunningFromTheTarget) {
  // The parent's /proc exe link gives the executable it runs from. replacedAgent must return the
  // parent's pid for that path, and nothing for a fresh path that no process runs from.
  const pid_t parent = ::getppid();
  std::error_code error;
  const auto parentExe = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(replacedAgent(parentExe), std::optional<pid_t>(parent));
  testing::TempDir dir;
  EXPECT_EQ(replacedAgent(dir / "brackenwatch-agent"), std::nullopt);
}

TEST(ReplacedAgentTest, WaitsUntilTheParentIsGoneAtMostTheLimit) {
  // A pid 100000 above the parent's is not the parent, so it counts as gone at once, even with a
  // zero limit.
  EXPECT_TRUE(waitForParentExit(::getppid() + 100000, std::chrono::milliseconds(0))) << "not the parent: gone";
  const auto started = std::chrono::steady_clock::now();
  // The real parent stays alive, so the call fails, but only after waiting at least the full
  // 100ms.
  EXPECT_FALSE(waitForParentExit(::getppid(), std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace bw::updater
