// Linux's defence observation: the kernel's protection read from a sysfs
// root of the test's own, the security services from a stand-in service
// manager, and the reasons a change gives.

#include <gtest/gtest.h>

#include "sensor/defense_linux.h"
#include "support/dbus_daemon.h"
#include "support/service_manager.h"
#include "support/temp_dir.h"

namespace bw::sensor {
namespace {

using namespace std::chrono_literals;
using testing::FakeUnit;
using testing::PrivateBus;
using testing::ServiceManager;
using testing::TempDir;
using testing::writeText;

TEST(LinuxDefense, ProtectionFlags) {
  struct Case {
    std::string text;
    std::optional<bool> apparmor;
    std::optional<bool> selinux;
  };
  const std::vector<Case> cases = {
      {"Y\n", true, std::nullopt}, {"N\n", false, std::nullopt}, {"1\n", std::nullopt, true},
      {"0", std::nullopt, false},  {"", std::nullopt, std::nullopt}, {"yes", std::nullopt, std::nullopt},
      {"Y Y", std::nullopt, std::nullopt},
  };
  // Each text goes to both parsers. AppArmor accepts only Y or N and SELinux only 1 or 0, each
  // with an optional newline. Anything else gives no value, including empty text, other words and
  // extra tokens.
  for (const Case& c : cases) {
    EXPECT_EQ(parseAppArmorEnabled(c.text), c.apparmor) << c.text;
    EXPECT_EQ(parseSelinuxEnforce(c.text), c.selinux) << c.text;
  }
}

// A reason comes only from a change from known-on to known-off. A value unknown on either side, or
// a change toward on, gives nothing. Reasons come sorted, and a running service that stopped gives
// service_stopped:<name>.
TEST(LinuxDefense, ReasonsOfTheKernelsProtection) {
  const auto seen = [](std::optional<bool> apparmor, std::optional<bool> selinux,
                       std::map<std::string, bool> services = {}) {
    DefenseObservation out;
    out.apparmorEnabled = apparmor;
    out.selinuxEnforcing = selinux;
    out.serviceRunning = std::move(services);
    return out;
  };
  struct Case {
    std::string what;
    DefenseObservation previous;
    DefenseObservation current;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"apparmor switched off", seen(true, std::nullopt), seen(false, std::nullopt), {"apparmor_disabled"}},
      {"selinux to permissive", seen(std::nullopt, true), seen(std::nullopt, false), {"selinux_enforcement_off"}},
      {"both, sorted with a stopped service",
       seen(true, true, {{"auditd", true}}),
       seen(false, false, {{"auditd", false}}),
       {"apparmor_disabled", "selinux_enforcement_off", "service_stopped:auditd"}},
      {"never on", seen(false, false), seen(false, false), {}},
      {"switched on", seen(false, false), seen(true, true), {}},
      {"no longer known", seen(true, true), seen(std::nullopt, std::nullopt), {}},
      {"not known before", seen(std::nullopt, std::nullopt), seen(false, false), {}},
      {"still on", seen(true, true), seen(true, true), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defenseTampered(c.previous, c.current), c.reasons) << c.what;
  }
}

// The options hold a single manager connection, opened at the given address, and a two-second
// limit.
sdbus::Managers::Options at(const std::string& address) {
  sdbus::Managers::Options options;
  options.managers.push_back(
      [address](const sdbus::LibraryPtr& library) { return sdbus::Bus::at(library, address); });
  options.limit = 2s;
  return options;
}

TEST(LinuxDefense, ObservedFromSysfsAndTheServiceManager) {
  PrivateBus bus(PrivateBus::Kind::System);
  if (!bus.running()) {
    GTEST_SKIP() << bus.why();
  }
  ServiceManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  // A default FakeUnit counts as running, and so does "reloading". "failed" does not.
  manager.set("auditd.service", FakeUnit{});
  manager.set("clamav-daemon.service", FakeUnit{.activeState = "reloading", .subState = "reload"});
  manager.set("fail2ban.service", FakeUnit{.activeState = "failed", .subState = "failed"});
  TempDir sys;
  writeText(sys / "module/apparmor/parameters/enabled", "Y\n");
  writeText(sys / "fs/selinux/enforce", "1");
  // The probe reads module/apparmor/parameters/enabled and fs/selinux/enforce under the given
  // sysfs root.
  const DefenseProbe probe = linuxDefenseProbe(sys.path(), std::make_shared<sdbus::Managers>(at(bus.address())));
  const std::vector<std::string> services = {"auditd", "clamav-daemon.service", "fail2ban", "WinDefend"};

  const DefenseObservation first = probe(services);
  EXPECT_EQ(first.apparmorEnabled, true);
  EXPECT_EQ(first.selinuxEnforcing, true);
  EXPECT_FALSE(first.realtimeKnown);
  // Results keep the caller's spelling of each name, with or without ".service". WinDefend is not
  // known to the manager, so it is left out. realtimeKnown stays false.
  EXPECT_EQ(first.serviceRunning, (std::map<std::string, bool>{
                                      {"auditd", true}, {"clamav-daemon.service", true}, {"fail2ban", false}}))
      << "a unit no manager knows is left out";

  writeText(sys / "module/apparmor/parameters/enabled", "N\n");
  // With the enforce file gone, SELinux becomes unknown, so no reason is given for it. AppArmor
  // going to N and auditd going inactive are both reported.
  std::filesystem::remove(sys / "fs/selinux/enforce");
  manager.set("auditd.service", FakeUnit{.activeState = "inactive", .subState = "dead"});
  const DefenseObservation second = probe(services);
  EXPECT_EQ(second.apparmorEnabled, false);
  EXPECT_EQ(second.selinuxEnforcing, std::nullopt);
  EXPECT_EQ(defenseTampered(first, second), (std::vector<std::string>{"apparmor_disabled", "service_stopped:auditd"}));
}

TEST(LinuxDefense, NoBusNoProtectionNothing) {
  TempDir sys;
  const DefenseProbe probe = linuxDefenseProbe(
      sys.path(), std::make_shared<sdbus::Managers>(at("unix:path=/nonexistent/system/bus")));
  // With an empty sysfs root and an unreachable bus, every value is unknown and no services are
  // listed.
  const DefenseObservation first = probe({"auditd"});
  const DefenseObservation second = probe({"auditd"});
  EXPECT_TRUE(first.serviceRunning.empty());
  EXPECT_EQ(first.apparmorEnabled, std::nullopt);
  EXPECT_EQ(first.selinuxEnforcing, std::nullopt);
  // Two observations that know nothing give no reasons.
  EXPECT_TRUE(defenseTampered(first, second).empty());
}

}  // namespace
}  // namespace bw::sensor
