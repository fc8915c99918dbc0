// Linux's defence observation (see defense_linux.h).

#include "sensor/defense_linux.h"

#include "core/files.h"
#include "core/text.h"

namespace bw::sensor {

namespace {

// Both files hold one short word.
constexpr std::size_t kFlagLimit = 64;

// The text is trimmed first, so "Y\n" reads as on. An empty or unexpected word is unknown, not
// off.
std::optional<bool> flag(std::string_view text, std::string_view on, std::string_view off) {
  const std::string_view word = trimSpace(text);
  if (word == on) {
    return true;
  }
  if (word == off) {
    return false;
  }
  return std::nullopt;
}

std::optional<bool> readFlag(const std::filesystem::path& path, std::optional<bool> (*parse)(std::string_view)) {
  auto text = readFile(path, kFlagLimit);
  // An unreadable or missing file, for example on a kernel without SELinux, is unknown, the same
  // as an unexpected word.
  return text ? parse(*text) : std::nullopt;
}

}  // namespace

std::optional<bool> parseAppArmorEnabled(std::string_view text) { return flag(text, "Y", "N"); }

std::optional<bool> parseSelinuxEnforce(std::string_view text) { return flag(text, "1", "0"); }

DefenseProbe linuxDefenseProbe(const std::filesystem::path& sys, std::shared_ptr<sdbus::Managers> managers) {
  // One managers->read per probe call asks about all services in a single round.
  return [sys, managers = std::move(managers)](const std::vector<std::string>& services) {
    DefenseObservation out;
    out.apparmorEnabled = readFlag(sys / "module/apparmor/parameters/enabled", parseAppArmorEnabled);
    out.selinuxEnforcing = readFlag(sys / "fs/selinux/enforce", parseSelinuxEnforce);
    std::vector<std::string> units;
    units.reserve(services.size());
    for (const std::string& name : services) {
      units.push_back(sdbus::unitName(name, ".service"));
    }
    const auto facts = managers->read(units);
    // read returns one entry per unit in the same order, so index i of facts belongs to
    // services[i].
    for (std::size_t i = 0; i < services.size(); ++i) {
      // No answer and "not-found" both leave the service out of the map. For example, "nginx" with
      // no nginx.service unit gets no entry rather than false.
      if (facts[i] && facts[i]->loadState != "not-found") {
        out.serviceRunning[services[i]] = sdbus::unitRunning(*facts[i]);
      }
    }
    return out;
  };
}

}  // namespace bw::sensor
