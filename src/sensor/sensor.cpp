#include "sensor/sensor.h"

#include <algorithm>
#include <exception>

#include "applog/applog.h"
#include "sensor/watch.h"

namespace bw::sensor {
namespace {

// Runs one wake-up of a loop; an exception ends neither the loop nor the
// process.
template <class Step>
void contained(std::string_view loop, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    applog::error("sensor: {} check failed: {}", loop, e.what());
  } catch (...) {
    applog::error("sensor: {} check failed", loop);
  }
}

// Every StatePoll until the stop signal (none at start): compares the
// defence state with the one before and raises one event per reason.
void defenseLoop(const Options& options, Context& ctx, const Emit& emit, const Clock& clock,
                 const DefenseProbe& probe) {
  const std::vector<std::string> services = options.MonitorSvcs ? *options.MonitorSvcs : std::vector<std::string>{};
  DefenseObservation previous;
  contained("defense", [&] { previous = probe(services); });
  while (!clock.waitFor(ctx, options.StatePoll)) {
    contained("defense", [&] {
      DefenseObservation current = probe(services);
      for (const std::string& reason : defenseTampered(previous, current)) {
        emit(std::string(kDefenseTamper), std::string(kCritical), Payload{{"reason", reason}});
      }
      previous = std::move(current);
    });
  }
}

// Every StatePoll until the stop signal. This build has no observation of
// local administrators, so the loop raises nothing.
void adminLoop(const Options& options, Context& ctx, const Clock& clock) {
  while (!clock.waitFor(ctx, options.StatePoll)) {
  }
}

}  // namespace

json::Map encodePayload(const Payload& payload) {
  json::Map out = json::Map::object();
  for (const auto& [key, value] : payload) {
    std::visit([&out, &key](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

Options DefaultOptions() {
  Options options;
  options.DefenseTamper = true;
  options.NewLocalAdmin = true;
  options.MassFileChange = true;
  options.Canary = true;
  options.StatePoll = kDefaultStatePoll;
  options.FilePoll = kDefaultFilePoll;
  options.MassWindow = kDefaultMassWindow;
  options.MassCount = kDefaultMassCount;
  options.MassCap = kDefaultMassCap;
  options.Cooldown = kDefaultCooldown;
  options.WatchDirs = defaultWatchDirs();
  options.MonitorSvcs = std::vector<std::string>{};
  return options;
}

Options withDefaults(const Options& options) {
  Options out = options;
  const auto period = [](std::chrono::nanoseconds& value, std::chrono::nanoseconds fallback) {
    if (value <= std::chrono::nanoseconds::zero()) {
      value = fallback;
    }
  };
  const auto count = [](std::int64_t& value, std::int64_t fallback) {
    if (value <= 0) {
      value = fallback;
    }
  };
  period(out.StatePoll, kDefaultStatePoll);
  period(out.FilePoll, kDefaultFilePoll);
  period(out.MassWindow, kDefaultMassWindow);
  count(out.MassCount, kDefaultMassCount);
  count(out.MassCap, kDefaultMassCap);
  period(out.Cooldown, kDefaultCooldown);
  if (!out.WatchDirs) {
    out.WatchDirs = defaultWatchDirs();
  }
  if (!out.MonitorSvcs) {
    out.MonitorSvcs = std::vector<std::string>{};
  }
  return out;
}

std::vector<std::string> defenseTampered(const DefenseObservation& previous, const DefenseObservation& current) {
  std::vector<std::string> reasons;
  if (previous.realtimeKnown && current.realtimeKnown && previous.realtimeEnabled && !current.realtimeEnabled) {
    reasons.emplace_back(kRealtimeDisabled);
  }
  const auto switchedOff = [](const std::optional<bool>& before, const std::optional<bool>& now) {
    return before.value_or(false) && now.has_value() && !*now;
  };
  if (switchedOff(previous.apparmorEnabled, current.apparmorEnabled)) {
    reasons.emplace_back(kAppArmorDisabled);
  }
  if (switchedOff(previous.selinuxEnforcing, current.selinuxEnforcing)) {
    reasons.emplace_back(kSelinuxEnforcementOff);
  }
  for (const auto& [name, running] : previous.serviceRunning) {
    if (!running) {
      continue;
    }
    if (const auto it = current.serviceRunning.find(name); it != current.serviceRunning.end() && !it->second) {
      reasons.push_back(std::string(kServiceStopped) + name);
    }
  }
  std::sort(reasons.begin(), reasons.end());
  return reasons;
}

Sensors::~Sensors() {
  for (auto& loop : loops_) {
    loop.join();
  }
}

std::unique_ptr<Sensors> Start(Context& ctx, Emit emit, const Options& options, const Clock& clock,
                               DefenseProbe probe) {
  if (!emit) {
    return nullptr;
  }
  std::unique_ptr<Sensors> sensors(new Sensors(withDefaults(options)));
  const Options& effective = sensors->options();
  if (effective.DefenseTamper) {
    sensors->loops_.emplace_back(
        [&effective, &ctx, emit, &clock, probe] { defenseLoop(effective, ctx, emit, clock, probe); });
  }
  if (effective.NewLocalAdmin) {
    sensors->loops_.emplace_back([&effective, &ctx, &clock] { adminLoop(effective, ctx, clock); });
  }
  if (effective.MassFileChange || effective.Canary) {
    sensors->loops_.emplace_back([&effective, &ctx, emit, &clock] { filesLoop(effective, ctx, emit, clock); });
  }
  if (sensors->loops_.empty()) {
    return nullptr;
  }
  applog::info("sensor: started (defense={} admin={} mass={} canary={} dirs={})", effective.DefenseTamper,
               effective.NewLocalAdmin, effective.MassFileChange, effective.Canary,
               effective.WatchDirs ? effective.WatchDirs->size() : 0);
  return sensors;
}

}  // namespace bw::sensor
