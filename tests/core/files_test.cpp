/*
 * Exercises the file helpers: replacing a file atomically with a given mode, making a fresh
 * temporary file, creating directories, reading whole files, stripping the " (deleted)" suffix,
 * and pulling an IPv4 address out of an IPv4-mapped IPv6 address. The Outside fixture places an
 * existing file and an absent name beyond the test folder. Each link test points a planted symlink
 * at both in turn, then checks that neither was written, re-moded or created. The directory-entry
 * counts rely on each TempDir starting empty.
 */
#include "core/files.h"
#include "core/netaddr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.h"

namespace bw {
namespace {

// Returns the permission bits, including setuid, setgid and sticky. If stat fails the zeroed
// struct yields 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesContentAndNarrowsMode) {
  testing::TempDir dir;
  const auto path = dir / "secret.json";
  // The old content is longer and the mode is 0666, so the checks show the file is replaced with
  // no leftover tail and that its mode narrows to 0600 rather than keeping the old bits.
  testing::writeText(path, "old content that is longer");
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600).has_value());
  EXPECT_EQ(testing::readText(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Files, AtomicWriteOverAFolderFailsAndKeepsIt) {
  testing::TempDir dir;
  const auto path = dir / "config.json";
  std::filesystem::create_directory(path);
  testing::writeText(path / "inside", "kept");
  // Writing over a directory must fail and leave the directory and its content intact. The entry
  // count of 1 shows no temporary file was left.
  const auto written = writeFileAtomic(path, "x", 0600);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(testing::readText(path / "inside"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Where a link planted in a folder (by an account that owned it before the
// agent ran as root) may point: a file outside, and a name outside that does
// not exist.
struct Outside {
  testing::TempDir dir;
  // Must keep its content "kept" and mode 0644 after every link test.
  std::filesystem::path victim = dir / "victim";
  // Must never come into existence; a followed link would create it.
  std::filesystem::path missing = dir / "made-by-root";

  Outside() {
    testing::writeText(victim, "kept");
    ::chmod(victim.c_str(), 0644);
  }
  [[nodiscard]] std::vector<std::filesystem::path> targets() const { return {victim, missing}; }
  void expectUntouched(const std::filesystem::path& target) const {
    EXPECT_EQ(testing::readText(victim), "kept") << target;
    EXPECT_EQ(modeOf(victim), 0644u) << target;
    EXPECT_FALSE(std::filesystem::exists(missing)) << target;
  }
};

// A link at the fixed temporary name leads nowhere: the write lands in the
// folder with its own permission, and nothing outside changes.
TEST(Files, PlantedLinkAtTheTemporaryNameChangesNothingOutside) {
  const Outside outside;
  for (const auto& target : outside.targets()) {
    testing::TempDir dir;
    const auto path = dir / "isolation.json";
    // The link sits at the path plus ".tmp", the name the checks below show writeFileAtomicViaTmp
    // uses and removes afterwards.
    std::filesystem::create_symlink(target, dir / "isolation.json.tmp");
    ASSERT_TRUE(writeFileAtomicViaTmp(path, "{\"isolated\": true}", 0600).has_value()) << target;
    outside.expectUntouched(target);
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << target;
    EXPECT_EQ(testing::readText(path), "{\"isolated\": true}") << target;
    EXPECT_EQ(modeOf(path), 0600u) << target;
    // symlink_status is needed because exists() follows links, and a dangling link to the missing
    // target would otherwise read as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "isolation.json.tmp"))) << target;
  }
}

// The one maker of temporary files: a fresh, empty file in the folder in
// place of any leftover, a link included.
TEST(Files, CreateFreshReplacesALeftoverWithoutFollowingIt) {
  const Outside outside;
  for (const auto& target : outside.targets()) {
    testing::TempDir dir;
    std::filesystem::create_symlink(target, dir / "download.part");
    auto fresh = createFresh(dir / "download.part", 0600);
    ASSERT_TRUE(fresh.has_value()) << target;
    // Writing through the returned descriptor must land in the file at the link's name, which is
    // now a regular file.
    EXPECT_EQ(::write(fresh->get(), "new", 3), 3);
    EXPECT_EQ(testing::readText(dir / "download.part"), "new") << target;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "download.part")) << target;
    outside.expectUntouched(target);
  }
  testing::TempDir dir;
  // The leftover has content, so createFresh must truncate it to zero bytes.
  testing::writeText(dir / "left.tmp", "from a run before that was longer");
  auto fresh = createFresh(dir / "left.tmp", 0640);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "left.tmp"), 0u);
  // Masking with ~0640 lets the umask remove bits but checks that none beyond 0640 are set.
  EXPECT_EQ(modeOf(dir / "left.tmp") & ~0640u, 0u);
  // An existing directory at the name is refused, not removed.
  std::filesystem::create_directory(dir / "taken.tmp");
  EXPECT_FALSE(createFresh(dir / "taken.tmp", 0600).has_value());
}

TEST(Files, MakeDirsAndReadFile) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "a/b/c").has_value());
  // Intermediate directories a and b are created too. Masking to 0777 ignores the special bits.
  EXPECT_EQ(modeOf(dir / "a/b/c") & 0777, 0755u);
  testing::writeText(dir / "file", "x");
  // A regular file in the middle of the path makes makeDirs fail.
  EXPECT_FALSE(makeDirs(dir / "file/sub").has_value());
  EXPECT_EQ(readFile(dir / "file").value(), "x");
  const auto missing = readFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // The error carries the system's text for a missing file.
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  // Reading a directory fails.
  EXPECT_FALSE(readFile(dir / "a").has_value());
  // Larger than one read, and a file that reports no size.
  const std::string big(300000, 'b');
  testing::writeText(dir / "big", big);
  EXPECT_EQ(readFile(dir / "big").value(), big);
  EXPECT_NE(readFile("/proc/self/status").value().find("Pid:"), std::string::npos);
}

TEST(Files, DeletedMark) {
  // Only one trailing " (deleted)" is removed: a doubled mark keeps the inner one, and a string
  // that is only the mark becomes empty.
  EXPECT_EQ(withoutDeletedMark("/usr/bin/agent (deleted)"), "/usr/bin/agent");
  EXPECT_EQ(withoutDeletedMark("/usr/bin/agent"), "/usr/bin/agent");
  EXPECT_EQ(withoutDeletedMark("/tmp/x (deleted) (deleted)"), "/tmp/x (deleted)");
  EXPECT_EQ(withoutDeletedMark(" (deleted)"), "");
}

TEST(NetAddr, MappedIPv4) {
  using Bytes = std::array<std::uint8_t, 16>;
  // Ten zero bytes followed by 0xff 0xff form the IPv4-mapped prefix. The last four bytes are the
  // IPv4 address returned.
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(mappedIPv4(mapped), (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
  // Near misses must give nullopt: an all-zero prefix, a single 0xff, and 0xff 0xff after a
  // non-zero prefix.
  for (const Bytes other : {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7},         // IPv4-compatible
                            Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 192, 0, 2, 7},      // one byte short
                            Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}}) {
    EXPECT_FALSE(mappedIPv4(other).has_value());
  }
}

}  // namespace
}  // namespace bw
