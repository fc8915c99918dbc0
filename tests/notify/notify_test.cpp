// Desktop notifications: this platform's (none) and Linux's over a private
// session bus with a stand-in notification server.

#include <gtest/gtest.h>

#include "notify/desktop.h"
#include "support/dbus_daemon.h"
#include "support/notification_server.h"

namespace bw::notify {
namespace {

using namespace std::chrono_literals;
using testing::NotificationServer;
using testing::PrivateBus;
using testing::ShownNote;

// Builds options whose bus opener goes to the given address rather than the default session bus.
// The lambda captures the address by value, so the options outlive the caller's string. The
// two-second limit is also the bound that NoServerThenOne checks a missing server against.
DesktopOptions at(const std::string& address) {
  DesktopOptions options;
  options.open = [address](const sdbus::LibraryPtr& library) { return sdbus::Bus::at(library, address); };
  options.limit = 2s;
  return options;
}

// Severities map to urgencies 0, 1 and 2. An empty severity gets the highest urgency, 2, not the
// lowest.
TEST(DesktopNotify, UrgencyFromSeverity) {
  EXPECT_EQ(urgencyOf("low"), 0);
  EXPECT_EQ(urgencyOf("warning"), 1);
  EXPECT_EQ(urgencyOf("high"), 2);
  EXPECT_EQ(urgencyOf(""), 2);
}

// The test passes if both calls return, because nothing they do is observed.
TEST(DesktopNotify, ThisPlatformShowsNothing) {
  Toast("title", "message");
  ToastOf("title", "message", "high");
}

TEST(DesktopNotify, ShownWithTitleMessageAppIconAndUrgency) {
  PrivateBus session(PrivateBus::Kind::Session);
  // Without a private bus daemon the test is skipped and reports the reason, so it does not fail.
  if (!session.running()) {
    GTEST_SKIP() << session.why();
  }
  NotificationServer server(session.address());
  ASSERT_TRUE(server.ready());
  const Notify notify = desktopNotifier(at(session.address()));
  notify("Brackenwatcher — operational health", "Service \"nginx\" stopped", "high");
  notify("Brackenwatcher — operational health", "Scheduled task \"\\backup\": last run failed (0x4)", "warning");
  notify("Brackenwatcher — operational health", "Service \"cups\" stopped", "low");
  // The app name and icon stay the same whatever the severity; only the urgency follows it (high
  // 2, warning 1, low 0). The server records the notes in the order they were sent.
  const std::vector<ShownNote> expected = {
      {"Brackenwatcher Agent", "dialog-warning", "Brackenwatcher — operational health", "Service \"nginx\" stopped", 2},
      {"Brackenwatcher Agent", "dialog-warning", "Brackenwatcher — operational health",
       "Scheduled task \"\\backup\": last run failed (0x4)", 1},
      {"Brackenwatcher Agent", "dialog-warning", "Brackenwatcher — operational health", "Service \"cups\" stopped", 0},
  };
  EXPECT_EQ(server.shown(), expected);
}

TEST(DesktopNotify, NoServerThenOne) {
  PrivateBus session(PrivateBus::Kind::Session);
  if (!session.running()) {
    GTEST_SKIP() << session.why();
  }
  const Notify notify = desktopNotifier(at(session.address()));
  const auto started = std::chrono::steady_clock::now();
  notify("title", "nobody listens", "high");
  // When no server owns the name, the call must return before the two-second limit instead of
  // waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no server answers at once";
  // The server starts after the notifier was built. The second call is shown only if the earlier
  // failure was not kept, and the first note is not sent again.
  NotificationServer server(session.address());
  ASSERT_TRUE(server.ready());
  notify("title", "now shown", "high");
  ASSERT_EQ(server.shown().size(), 1U);
  EXPECT_EQ(server.shown()[0].body, "now shown");
}

TEST(DesktopNotify, NoBusOrNoLibraryShowsNothing) {
  // Both options point at a socket that does not exist. The second one also names a library that
  // cannot be loaded.
  DesktopOptions noBus = at("unix:path=/nonexistent/session/bus");
  DesktopOptions noLibrary = at("unix:path=/nonexistent/session/bus");
  noLibrary.load = [] { return sdbus::Library::open("libsystemd-not-here.so.0"); };
  // The notifier must absorb these failures. Each call only has to return.
  for (DesktopOptions* options : {&noBus, &noLibrary}) {
    const Notify notify = desktopNotifier(*options);
    notify("title", "message", "high");
    notify("title", "message", "low");
  }
  // And the user's own session bus when none is configured.
  const char* kept = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied before setenv runs, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string before = kept != nullptr ? kept : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session/bus", 1);
  desktopNotifier()("title", "message", "high");
  // The variable is put back exactly as it was, or removed if it was unset, so later tests see the
  // real environment.
  if (kept != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace bw::notify
