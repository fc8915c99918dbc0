#include "core/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bw {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesContentAndNarrowsMode) {
  testing::TempDir dir;
  const auto path = dir / "secret.json";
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
  const auto written = writeFileAtomic(path, "x", 0600);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(testing::readText(path / "inside"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Files, MakeDirsAndReadFile) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "a/b/c").has_value());
  EXPECT_EQ(modeOf(dir / "a/b/c") & 0777, 0755u);
  testing::writeText(dir / "file", "x");
  EXPECT_FALSE(makeDirs(dir / "file/sub").has_value());
  EXPECT_EQ(readFile(dir / "file").value(), "x");
  const auto missing = readFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(readFile(dir / "a").has_value());
}

}  // namespace
}  // namespace bw
