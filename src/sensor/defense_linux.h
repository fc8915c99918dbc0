#pragma once
// Linux's defence observation (chosen at start when native observation is
// on): the security services are systemd units, and the kernel's own
// protection takes the place of realtime protection.
//
//   serviceRunning    each configured service that a service manager knows
//                     (a name without a unit suffix means "<name>.service"):
//                     running when "active" or "reloading"; one it does not
//                     know is left out (and so never "stopped")
//   apparmorEnabled   <sys>/module/apparmor/parameters/enabled: "Y" on, "N"
//                     off, missing or anything else not known
//   selinuxEnforcing  <sys>/fs/selinux/enforce: "1" on, "0" off, missing or
//                     anything else not known
//
// The realtime part stays not known, so "defender_realtime_disabled" never
// arises here.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "sdbus/systemd.h"
#include "sensor/sensor.h"

namespace bw::sensor {

std::optional<bool> parseAppArmorEnabled(std::string_view text);
std::optional<bool> parseSelinuxEnforce(std::string_view text);

// `sys` is where sysfs is mounted ("/sys").
DefenseProbe linuxDefenseProbe(const std::filesystem::path& sys, std::shared_ptr<sdbus::Managers> managers);

}  // namespace bw::sensor
