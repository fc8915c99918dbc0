#include "command/target.h"

#include <limits>

#include <gtest/gtest.h>

#include "collect/process.h"

namespace bw {
namespace {

collect::Reader fixtureReader() {
  return collect::Reader(collect::HostPaths::under(std::filesystem::path(BW_COLLECT_FIXTURES) / "host-basic"), 2);
}

TEST(ResolveTarget, ReadsTheLiveProcessUnderTheFixtureRoot) {
  const auto reader = fixtureReader();
  const auto ms = [&](std::int64_t ticks) {
    // btime 1765000000 plus the start ticks, as the process inventory has it.
    return std::int64_t{1'765'000'000'000} + static_cast<std::int64_t>(ticks * 1000 / reader.ticksPerSecond());
  };
  const auto nginx = command::ResolveTarget(reader, 100);
  EXPECT_TRUE(nginx.Found);
  EXPECT_EQ(nginx.CreatedMs, ms(5000));
  EXPECT_EQ(nginx.Name, "nginx");
  EXPECT_EQ(nginx.ExePath, "/usr/sbin/nginx");
  EXPECT_EQ(nginx.Publisher, "");

  // The same creation time as the inventory reports for the process.
  const auto stat = reader.procStat(100).value();
  EXPECT_EQ(collect::creationMs(stat, reader.bootTime(), reader.ticksPerSecond()), nginx.CreatedMs);

  // A cut command name takes the inventory's longer name.
  const auto worker = command::ResolveTarget(reader, 200);
  EXPECT_TRUE(worker.Found);
  EXPECT_EQ(worker.CreatedMs, ms(9000));
  EXPECT_EQ(worker.Name, reader.processName(200).value());
}

TEST(ResolveTarget, MissingOrUnreadableProcesses) {
  const auto reader = fixtureReader();
  // A process folder without readable files: found, nothing known.
  const auto vanished = command::ResolveTarget(reader, 300);
  EXPECT_TRUE(vanished.Found);
  EXPECT_EQ(vanished.CreatedMs, 0);
  EXPECT_EQ(vanished.Name, "");
  EXPECT_EQ(vanished.ExePath, "");

  constexpr std::int64_t kWrapsTo100 = (std::int64_t{1} << 32) + 100;
  for (const std::int64_t pid : {std::int64_t{999}, std::int64_t{0}, std::int64_t{-100}, kWrapsTo100,
                                 std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const auto none = command::ResolveTarget(reader, pid);
    EXPECT_FALSE(none.Found) << pid;
    EXPECT_EQ(none.CreatedMs, 0) << pid;
    EXPECT_EQ(none.Name, "") << pid;
  }
}

}  // namespace
}  // namespace bw
