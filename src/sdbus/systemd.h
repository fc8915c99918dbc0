#pragma once
// systemd's service managers over D-Bus: the state of many units read in one
// round of calls.
//
// A unit's object path is derived from its name (systemd's escaping), and
// one org.freedesktop.DBus.Properties.GetAll per unit, all sent at once,
// brings its Unit, Service and Timer properties. The manager loads a unit
// that is asked for this way; a name it cannot find answers LoadState
// "not-found".

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdbus/sdbus.h"

namespace bw::sdbus {

inline constexpr const char* kSystemdName = "org.freedesktop.systemd1";
inline constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";

// What a manager says of one unit; the properties the unit's type lacks stay
// empty.
struct UnitFacts {
  std::string loadState;    // "loaded", "not-found", "masked", ...
  std::string activeState;  // "active", "reloading", "inactive", "failed", "activating", "deactivating"
  std::string subState;     // "running", "auto-restart", "dead", ...
  // A service.
  std::string result;  // "success", "exit-code", "signal", "timeout", ...
  std::int32_t execMainStatus = 0;
  // A timer.
  std::uint64_t lastTriggerUSec = 0;  // realtime microseconds, 0 = never
  std::string triggers;               // the unit the timer starts
  friend bool operator==(const UnitFacts&, const UnitFacts&) = default;
};

// `name` when it ends in a unit suffix (".service", ".timer", ...), else
// `name` with `suffix` ("nginx" → "nginx.service").
std::string unitName(std::string_view name, std::string_view suffix);

// Running: ActiveState "active" or "reloading". Any other state is not
// running, "activating" with SubState "auto-restart" (a unit restarting in
// a loop) and "failed" among them.
bool unitRunning(const UnitFacts& unit);

// The D-Bus object path of a unit: "/org/freedesktop/systemd1/unit/" and the
// name with every byte outside [A-Za-z0-9] (and a leading digit) written as
// "_" and two lower-case hex digits.
std::string unitObjectPath(std::string_view unit);

// The facts of one unit from a GetAll reply (the a{sv} of properties).
Result<UnitFacts> parseUnitFacts(Message& reply);

// Opens the bus of one manager.
using Opener = std::function<Result<Bus>(const LibraryPtr&)>;

// Service managers asked in order: a unit the first one does not know (or
// cannot be asked of, having no bus) is asked of the next. Each bus is
// opened when first needed, kept open, and opened again after it broke.
// Calls are serialised (a bus belongs to one thread at a time), so a
// `Managers` may be shared by the hooks of one thread.
class Managers {
 public:
  struct Options {
    std::vector<Opener> managers;
    // Loads libsystemd (Library::open unless set).
    std::function<Result<LibraryPtr>()> load;
    std::chrono::microseconds limit = kDefaultCallLimit;
  };
  explicit Managers(Options options);

  // The facts of each unit, in order; none where no manager knows it or
  // none could be asked. One round of calls per manager asked.
  std::vector<std::optional<UnitFacts>> read(const std::vector<std::string>& units);

  // The managers of a user agent (its user manager, then the system's) or of
  // the system service (the system's).
  static Options forAgent(bool systemService);

 private:
  std::mutex mutex_;
  Options options_;
  std::optional<LibraryPtr> library_;
  std::vector<Reconnecting> buses_;
};

}  // namespace bw::sdbus
