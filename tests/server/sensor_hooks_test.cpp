// What the sensors observe through, as the platform choice at start picks
// it from "platform"."nativeObservation".

#include <gtest/gtest.h>

#include "server/platform.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

using testing::TempDir;

TEST(SensorHooks, FollowTheObservationSwitchAlone) {
  TempDir root;
  testing::writeText(root / "etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n");
  testing::writeText(root / "etc/group", "sudo:x:27:alice\n");
  const auto host = collect::HostPaths::under(root.path());

  // Off: nothing observed, no notification source (the file sensor polls).
  config::Record off = config::Defaults();
  const PlatformChoice polling = choosePlatform(off, host, root / "data");
  EXPECT_FALSE(polling.observation.sensors.files);
  const auto none = polling.observation.sensors.admins();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(polling.observation.sensors.defense({"auditd"}).realtimeKnown);

  // On: the account files under the host's root, and inotify; the response
  // switch stays as it was.
  config::Record on = off;
  on.Platform = config::Platform{.NativeResponse = false, .NativeObservation = true};
  const PlatformChoice native = choosePlatform(on, host, root / "data");
  EXPECT_FALSE(native.native);
  ASSERT_TRUE(native.observation.sensors.files);
  EXPECT_EQ(native.observation.sensors.files.name, "inotify");
  const auto admins = native.observation.sensors.admins();
  ASSERT_TRUE(admins) << admins.error().message();
  EXPECT_EQ(*admins, (sensor::Admins{{"alice", "group:sudo"}, {"root", "uid0"}}));
}

}  // namespace
}  // namespace bw::server
