// Linux's service probe: a watched service is a systemd unit (see
// systemd.h for the mapping of its state), and the probe that asks the
// service manager for every watch of a pass at once.

#include "healthwatch/systemd.h"

namespace bw::healthwatch {

std::string serviceUnit(std::string_view name) { return sdbus::unitName(name, ".service"); }

ServiceState serviceStateOf(const std::optional<sdbus::UnitFacts>& unit) {
  if (!unit || unit->loadState == "not-found") {
    return ServiceState{.running = false, .known = false};
  }
  return ServiceState{.running = sdbus::unitRunning(*unit), .known = true};
}

Probe systemdProbe(std::shared_ptr<sdbus::Managers> managers) {
  return [managers = std::move(managers)](const std::vector<std::string>& services,
                                          const std::vector<std::string>& tasks) {
    // One list of units: the services, the timers, then the unit each timer
    // most likely starts.
    std::vector<std::string> units;
    units.reserve(services.size() + 2 * tasks.size());
    for (const std::string& name : services) {
      units.push_back(serviceUnit(name));
    }
    for (const std::string& name : tasks) {
      units.push_back(timerUnit(name));
    }
    const std::size_t guessesAt = units.size();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::string& timer = units[services.size() + i];
      units.push_back(timer.substr(0, timer.rfind('.')) + ".service");
    }
    std::vector<std::optional<sdbus::UnitFacts>> facts = managers->read(units);

    // A timer that starts another unit than the guess: that unit is read in
    // a second round.
    std::vector<std::string> others;
    std::vector<std::size_t> otherOf;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const auto& timer = facts[services.size() + i];
      if (timer && !timer->triggers.empty() && timer->triggers != units[guessesAt + i]) {
        others.push_back(timer->triggers);
        otherOf.push_back(i);
      }
    }
    std::vector<std::optional<sdbus::UnitFacts>> triggered(facts.begin() + static_cast<std::ptrdiff_t>(guessesAt),
                                                           facts.end());
    if (!others.empty()) {
      auto second = managers->read(others);
      for (std::size_t k = 0; k < others.size(); ++k) {
        triggered[otherOf[k]] = std::move(second[k]);
      }
    }

    Probed out;
    out.services.reserve(services.size());
    for (std::size_t i = 0; i < services.size(); ++i) {
      out.services.push_back(serviceStateOf(facts[i]));
    }
    out.tasks.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      out.tasks.push_back(taskStateOf(facts[services.size() + i], triggered[i]));
    }
    return out;
  };
}

}  // namespace bw::healthwatch
