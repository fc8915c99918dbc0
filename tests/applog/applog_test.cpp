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

// Outside text (a path, a process name, a fleet's message) cannot start a
// line of its own or drive a terminal: its control characters are escaped,
// and a message without them is written exactly as before.
TEST(LogLine, ControlCharactersOfTheMessageAreEscaped) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"process action \"kill\" exe=/tmp/x\n2026-03-01T08:15:00Z INFO  forged",
       "T INFO  process action \"kill\" exe=/tmp/x\\n2026-03-01T08:15:00Z INFO  forged\n"},
      {"a\r\nb\n", "T INFO  a\\r\\nb\n"},
      {"tab\there", "T INFO  tab\\there\n"},
      {"clear \x1b[2J bell \x07 nul " + std::string(1, '\0') + " del \x7f", "T INFO  clear \\x1b[2J bell \\x07 nul \\x00 del \\x7f\n"},
      {"csi \xc2\x9b" "2J next \xc2\x85", "T INFO  csi \\u009b2J next \\u0085\n"},
      {"two breaks\n\n", "T INFO  two breaks\\n\n"},
      // Unchanged: no control character.
      {"path C:\\new\\x1b caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 <&>", "T INFO  path C:\\new\\x1b caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 <&>\n"},
      {"started\n", "T INFO  started\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine("T", kInfo, c.message), c.line) << c.message;
  }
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

// A link at the log's name (left by an account that owned the folder before
// the agent ran as root) is not followed: the file it points at is not
// appended to, and a missing one is not made.
TEST(Log, LinkAtTheLogsNameLeavesConsoleOnly) {
  TempDir outside;
  testing::writeText(outside / "victim", "kept\n");
  for (const auto& target : {outside / "victim", outside / "made-by-root"}) {
    TempDir dir;
    std::filesystem::create_symlink(target, dir / "agent.log");
    Init(dir.path());
    info("a line that must stay in the folder");
    EXPECT_EQ(testing::readText(outside / "victim"), "kept\n") << target;
    EXPECT_FALSE(std::filesystem::exists(outside / "made-by-root")) << target;
  }
  TempDir dir;
  Init(dir.path());  // the file of later tests is a folder's own again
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
