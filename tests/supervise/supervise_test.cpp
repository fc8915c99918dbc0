// The readiness protocol: which environment turns it on, and the datagrams
// as a stand-in manager socket receives them.

#include "supervise/supervise.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace bw::supervise {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::TempDir;

// One row of the table: a name for the failure trace, the variables the lookup sees, whether a
// channel is expected, and the watchdog period expected on it.
struct EnvCase {
  std::string name;
  std::map<std::string, std::string> env;
  bool channel;
  std::optional<std::chrono::microseconds> watchdog;
};

// Hands channelFrom a lookup over the map in place of the process environment, so each case sees
// only its own variables; an absent name gives nullptr, as getenv does, and `self` is the pid
// compared with WATCHDOG_PID.
std::optional<Channel> fromEnv(const std::map<std::string, std::string>& env, pid_t self) {
  return channelFrom(
      [&](const char* name) -> const char* {
        auto it = env.find(name);
        // The pointer stays valid for the whole call because the map is the caller's and outlives
        // channelFrom.
        return it == env.end() ? nullptr : it->second.c_str();
      },
      self);
}

TEST(ChannelFrom, ReadsTheManagersVariables) {
  // Chosen so that the WATCHDOG_PID "4242" case matches this process and "4243" does not.
  const pid_t self = 4242;
  // Periods are in microseconds: 30000000 gives 30 s and 5000000 gives 5 s. 99999999999999999 µs
  // is far beyond the 86,400,000,000 µs of a day and is expected as 24h. A period without a socket
  // gives no channel at all.
  const std::vector<EnvCase> cases = {
      {"nothing set", {}, false, std::nullopt},
      {"a path", {{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true, std::nullopt},
      {"an abstract name", {{"NOTIFY_SOCKET", "@/org/freedesktop/systemd1/notify/1"}}, true, std::nullopt},
      {"a relative path", {{"NOTIFY_SOCKET", "run/notify"}}, false, std::nullopt},
      {"an empty abstract name", {{"NOTIFY_SOCKET", "@"}}, false, std::nullopt},
      {"empty", {{"NOTIFY_SOCKET", ""}}, false, std::nullopt},
      {"longer than an address holds", {{"NOTIFY_SOCKET", "/" + std::string(200, 'x')}}, false, std::nullopt},
      {"a watchdog", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "30000000"}}, true, 30s},
      {"a watchdog for this process",
       {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "5000000"}, {"WATCHDOG_PID", "4242"}},
       true,
       5s},
      {"a watchdog for another process",
       {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "5000000"}, {"WATCHDOG_PID", "4243"}},
       true,
       std::nullopt},
      {"a watchdog pid that is no number",
       {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "5000000"}, {"WATCHDOG_PID", "42x"}},
       true,
       std::nullopt},
      {"a zero period", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "0"}}, true, std::nullopt},
      {"a negative period", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "-5"}}, true, std::nullopt},
      {"a period with a unit", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "5s"}}, true, std::nullopt},
      {"a period beyond a day", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "99999999999999999"}}, true, 24h},
      {"a watchdog without a socket", {{"WATCHDOG_USEC", "5000000"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing case in the report, since every case runs inside this one test.
    SCOPED_TRACE(c.name);
    const auto channel = fromEnv(c.env, self);
    // An ASSERT here returns from the test, so cases after the first mismatch go unchecked.
    ASSERT_EQ(channel.has_value(), c.channel);
    if (channel) {
      // Every case that expects a channel sets NOTIFY_SOCKET, so at() finds it. The socket is kept
      // exactly as given, including a leading '@'.
      EXPECT_EQ(channel->socket, c.env.at("NOTIFY_SOCKET"));
      EXPECT_EQ(channel->watchdog, c.watchdog);
    }
  }
}

TEST(NotifierTest, SendsEachStateAsOneDatagram) {
  TempDir dir;
  // Covers a filesystem path and an abstract name (leading '@'); the pid in the abstract name
  // keeps test processes that run at the same time apart.
  for (const std::string& address : {(dir.path() / "notify").string(), "@bw-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    NotifySocket manager(address);
    const Notifier notifier(Channel{.socket = address, .watchdog = std::nullopt});
    ASSERT_TRUE(notifier.active());
    // The newline in the status text comes out as a space (see the first expected datagram).
    ASSERT_TRUE(notifier.ready("serving\nhere").has_value());
    ASSERT_TRUE(notifier.keepAlive().has_value());
    // 600 bytes go in, but only kMaxStatusBytes of them are expected to arrive.
    ASSERT_TRUE(notifier.status(std::string(600, 's')).has_value());
    ASSERT_TRUE(notifier.stopping().has_value());
    // Each receive takes exactly one datagram, in the order sent, so one send never arrives split
    // or merged with another.
    EXPECT_EQ(manager.receive(2s), "READY=1\nSTATUS=serving here");
    EXPECT_EQ(manager.receive(2s), "WATCHDOG=1");
    EXPECT_EQ(manager.receive(2s), "STATUS=" + std::string(kMaxStatusBytes, 's'));
    EXPECT_EQ(manager.receive(2s), "STOPPING=1");
  }
}

// A default Notifier has no channel: it reports inactive, has no watchdog period, and every send
// succeeds without sending.
TEST(NotifierTest, WithoutAManagerNothingIsSent) {
  const Notifier none;
  EXPECT_FALSE(none.active());
  EXPECT_EQ(none.watchdog(), std::nullopt);
  EXPECT_TRUE(none.ready("x").has_value());
  EXPECT_TRUE(none.keepAlive().has_value());
}

TEST(NotifierTest, AManagerThatIsGoneIsAnErrorValue) {
  TempDir dir;
  const auto address = (dir.path() / "gone").string();
  // The folder exists but nothing is bound at the path, so the send fails with ENOENT, and the
  // message names the address.
  const Notifier notifier(Channel{.socket = address, .watchdog = std::nullopt});
  const auto sent = notifier.keepAlive();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "notify " + address + ": No such file or directory");
}

}  // namespace
}  // namespace bw::supervise
