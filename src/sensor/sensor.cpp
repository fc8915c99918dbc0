/*
 * Starts the defence, administrator and file loops on their own threads and turns what they
 * observe into critical events through the shared Emit callback. `Start` fills in the options with
 * `withDefaults` and the missing hooks with the built-in probes, then keeps both inside the
 * `Sensors` object. The loop threads read them from there by reference, and `~Sensors` joins every
 * thread once `ctx` is cancelled. Each loop wakes every period through `clock.waitFor`. It stops
 * when that call returns true, and `contained` shields each wake-up from exceptions.
 */
#include "sensor/sensor.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "applog/applog.h"
#include "sensor/watch.h"

namespace bw::sensor {
namespace {

// Runs one wake-up of a loop; an exception ends neither the loop nor the
// process.
template <class Step>
void contained(std::string_view loop, Step step) {
  // Both handlers only log, so a failed wake-up is dropped and the loop waits for its next period
  // as usual.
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
  // An absent list watches no services, the same as an empty one.
  const std::vector<std::string> services = options.MonitorSvcs ? *options.MonitorSvcs : std::vector<std::string>{};
  DefenseObservation previous;
  // The first probe only sets the baseline. If it throws, `previous` stays default (nothing known,
  // no services), so the next comparison can raise nothing and simply becomes the baseline.
  contained("defense", [&] { previous = probe(services); });
  while (!clock.waitFor(ctx, options.StatePoll)) {
    contained("defense", [&] {
      DefenseObservation current = probe(services);
      for (const std::string& reason : defenseTampered(previous, current)) {
        emit(std::string(kDefenseTamper), std::string(kCritical), Payload{{"reason", reason}});
      }
      // Each check compares with the one just before, so a service that stays stopped is reported
      // once, on the wake-up where it first shows as stopped.
      previous = std::move(current);
    });
  }
}

// Reads the administrators at start and records them; then every StatePoll
// until the stop signal raises one event per name that was not among those
// of the check before. Until a read succeeds nothing is known, and the first
// successful read only records.
void adminLoop(const Options& options, Context& ctx, const Emit& emit, const Clock& clock, const AdminProbe& probe) {
  std::optional<Admins> known;
  std::string lastFailure;
  const auto check = [&] {
    Result<Admins> current = probe();
    // A failed read returns before `known` is touched, so the next successful read is compared
    // with the last names that were read.
    if (!current) {
      // Once per cause in a row: a file that stays unreadable is not
      // reported every minute.
      if (current.error().message() != lastFailure) {
        lastFailure = current.error().message();
        applog::error("sensor: admin check failed: {}", current.error());
      }
      return;
    }
    // Clearing lets the same failure be logged again after a success has come in between.
    lastFailure.clear();
    if (known) {
      for (const auto& [user, via] : *current) {
        if (!known->contains(user)) {
          emit(std::string(kNewLocalAdmin), std::string(kCritical), Payload{{"user", user}, {"via", via}});
        }
      }
    }
    // The whole set is replaced, so a name that drops out and comes back later counts as new
    // again.
    known = std::move(*current);
  };
  contained("admin", check);
  while (!clock.waitFor(ctx, options.StatePoll)) {
    contained("admin", check);
  }
}

}  // namespace

json::Map encodePayload(const Payload& payload) {
  json::Map out = json::Map::object();
  for (const auto& [key, value] : payload) {
    // Each alternative keeps its own type, so text, int64 and bool become a JSON string, number
    // and boolean.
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

// Zero and negative periods or counts both fall back, so a StatePoll of -1s becomes 60s.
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

// Only names that the current observation lists as not running count as stopped. A service that
// was running and is missing from `current` raises nothing.
std::vector<std::string> defenseTampered(const DefenseObservation& previous, const DefenseObservation& current) {
  std::vector<std::string> reasons;
  if (previous.realtimeKnown && current.realtimeKnown && previous.realtimeEnabled && !current.realtimeEnabled) {
    reasons.emplace_back(kRealtimeDisabled);
  }
  const auto switchedOff = [](const std::optional<bool>& before, const std::optional<bool>& now) {
    // A protection unknown before is treated as off, so unknown→off raises nothing while
    // on→unknown stays silent until it is known again.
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

// Loops that never got a stop signal keep this call waiting.
Sensors::~Sensors() {
  for (auto& loop : loops_) {
    loop.join();
  }
}

// The lambdas below capture `effective`, `ctx`, `clock` and `chosen` by reference. This is only
// valid while the Sensors object lives and `ctx` and `clock` outlive it, which `~Sensors` ensures
// by joining before its members go. Each thread holds its own copy of `emit`.
std::unique_ptr<Sensors> Start(Context& ctx, Emit emit, const Options& options, const Clock& clock, Hooks hooks) {
  if (!emit) {
    return nullptr;
  }
  if (!hooks.defense) {
    hooks.defense = observeDefense;
  }
  if (!hooks.admins) {
    hooks.admins = observeAdmins;
  }
  std::unique_ptr<Sensors> sensors(new Sensors(withDefaults(options), std::move(hooks)));
  const Options& effective = sensors->options();
  const Hooks& chosen = sensors->hooks_;
  if (effective.DefenseTamper) {
    sensors->loops_.emplace_back(
        [&effective, &ctx, emit, &clock, &chosen] { defenseLoop(effective, ctx, emit, clock, chosen.defense); });
  }
  if (effective.NewLocalAdmin) {
    sensors->loops_.emplace_back(
        [&effective, &ctx, emit, &clock, &chosen] { adminLoop(effective, ctx, emit, clock, chosen.admins); });
  }
  if (effective.MassFileChange || effective.Canary) {
    sensors->loops_.emplace_back(
        [&effective, &ctx, emit, &clock, &chosen] { filesLoop(effective, ctx, emit, clock, chosen.files); });
  }
  // With no thread started, the Sensors object is destroyed here with nothing to join.
  if (sensors->loops_.empty()) {
    return nullptr;
  }
  // Only a notification source is named: without one the line is the one
  // a polling sensor has always written.
  const std::string source = chosen.files && effective.MassFileChange ? " files=" + chosen.files.name : "";
  applog::info("sensor: started (defense={} admin={} mass={} canary={} dirs={}{})", effective.DefenseTamper,
               effective.NewLocalAdmin, effective.MassFileChange, effective.Canary,
               effective.WatchDirs ? effective.WatchDirs->size() : 0, source);
  return sensors;
}

}  // namespace bw::sensor
