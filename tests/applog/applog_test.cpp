#include "applog/applog.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace bw::applog {
namespace {

using testing::TempDir;

TEST(LogLine, LevelIsPaddedToFiveAndLineEndsOnce) {
  EXPECT_EQ(formatLine("2026-03-01T08:15:00Z", kInfo, "started"), "2026-03-01T08:15:00Z INFO  started\n");
  EXPECT_EQ(formatLine("2026-03-01T08:15:00Z", kError, "failed\n"), "2026-03-01T08:15:00Z ERROR failed\n");
  EXPECT_EQ(formatLine("T", kInfo, ""), "T INFO  \n");
}

// Fills agent.log (and optionally agent.log.1) and runs Init on the folder.
struct Rotation {
  long long size;
  bool rotated;
};

class LogRotation : public ::testing::TestWithParam<Rotation> {};

TEST_P(LogRotation, OnlyAboveTheThresholdAtStart) {
  TempDir dir;
  const std::string old(static_cast<std::size_t>(GetParam().size), 'x');
  testing::writeText(dir / "agent.log", old);
  testing::writeText(dir / "agent.log.1", "older generation");
  Init(dir.path());
  if (GetParam().rotated) {
    EXPECT_EQ(testing::readText(dir / "agent.log.1"), old);
    EXPECT_EQ(std::filesystem::file_size(dir / "agent.log"), 0u);
  } else {
    EXPECT_EQ(testing::readText(dir / "agent.log.1"), "older generation");
    EXPECT_EQ(std::filesystem::file_size(dir / "agent.log"), old.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Threshold, LogRotation,
                         ::testing::Values(Rotation{kRotateAbove, false}, Rotation{kRotateAbove + 1, true},
                                           Rotation{10, false}));

TEST(Log, FileGetsEveryLineWholeAndInOrder) {
  TempDir dir;
  Init(dir / "logs");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        logf(t % 2 == 0 ? kInfo : kError, "worker {} line {} {}", t, i, std::string(100, 'p'));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::istringstream file(testing::readText(dir / "logs" / "agent.log"));
  const std::regex shape(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (INFO |ERROR) worker \d line \d+ p{100})");
  std::string line, previousTime;
  int count = 0;
  while (std::getline(file, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_GE(match[1].str(), previousTime);
    previousTime = match[1].str();
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Log, FolderThatCannotBeMadeLeavesConsoleOnly) {
  TempDir dir;
  testing::writeText(dir / "logs", "a file where the folder should be");
  Init(dir / "logs");
  info("still running");
  EXPECT_EQ(testing::readText(dir / "logs"), "a file where the folder should be");
}

}  // namespace
}  // namespace bw::applog
