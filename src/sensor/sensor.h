#pragma once
// The security sensors: up to three background loops that look for signs of
// an attack on the host and report them as "critical" events through an
// `Emit` callback: a defence-tamper check (realtime protection switched off,
// security services stopped), a new-local-administrator check, and the file
// sensor (bursts of modified files, touched canary files; watch.h).
//
// This build observes no defence state and no local administrators, so only
// the file sensor raises events here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"

namespace bw::sensor {

// ---- Events ------------------------------------------------------------------

// One value of an event payload: text, an integer or a boolean.
using PayloadValue = std::variant<std::string, std::int64_t, bool>;
using Payload = std::map<std::string, PayloadValue, std::less<>>;

// The event sink shared by every producer (sensors, health watch): an event
// kind ("MASS_FILE_CHANGE"), a severity ("critical") and the payload. It is
// called from the producers' own threads and must be safe for concurrent use.
using Emit = std::function<void(const std::string& kind, const std::string& severity, const Payload& payload)>;

// The payload as a JSON object, keys in byte order.
json::Map encodePayload(const Payload& payload);

inline constexpr std::string_view kDefenseTamper = "DEFENSE_TAMPER";
inline constexpr std::string_view kMassFileChange = "MASS_FILE_CHANGE";
inline constexpr std::string_view kCanaryTouch = "CANARY_TOUCH";
inline constexpr std::string_view kCritical = "critical";

// ---- Options -----------------------------------------------------------------

// What a sensor set runs and how. A zero value (0, none) of a period, count
// or list means "the default" to `withDefaults`; the four switches and the
// canary list are taken as they are.
struct Options {
  bool DefenseTamper = false;
  bool NewLocalAdmin = false;
  bool MassFileChange = false;
  bool Canary = false;
  std::chrono::nanoseconds StatePoll{};   // defence and admin loops
  std::chrono::nanoseconds FilePoll{};    // file polling loop
  std::chrono::nanoseconds MassWindow{};  // look-back of the mass-change test
  std::int64_t MassCount = 0;             // changes within the window that make a burst
  std::int64_t MassCap = 0;               // most files examined per polling pass
  std::chrono::nanoseconds Cooldown{};    // least time between two mass-change events
  // Absent: the default watch folders. Present and empty: none.
  std::optional<std::vector<std::string>> WatchDirs;
  std::vector<std::string> CanaryPaths;
  // Security services whose stopping is tampering.
  std::optional<std::vector<std::string>> MonitorSvcs;
};

inline constexpr std::chrono::seconds kDefaultStatePoll{60};
inline constexpr std::chrono::seconds kDefaultFilePoll{45};
inline constexpr std::chrono::seconds kDefaultMassWindow{90};
inline constexpr std::int64_t kDefaultMassCount = 60;
inline constexpr std::int64_t kDefaultMassCap = 20'000;
inline constexpr std::chrono::seconds kDefaultCooldown{600};

// Every switch on, the periods and counts above, the default watch folders
// as they are now, no canaries, no security services.
Options DefaultOptions();

// A copy with every unset period, count and list replaced by its default.
Options withDefaults(const Options& options);

// ---- Defence observation -------------------------------------------------------

struct DefenseObservation {
  bool realtimeEnabled = false;
  bool realtimeKnown = false;
  std::map<std::string, bool> serviceRunning;  // by service name
  // The kernel's own protection where the platform observes it (none: not
  // known): AppArmor enabled, SELinux enforcing.
  std::optional<bool> apparmorEnabled;
  std::optional<bool> selinuxEnforcing;
};

inline constexpr std::string_view kRealtimeDisabled = "defender_realtime_disabled";
inline constexpr std::string_view kAppArmorDisabled = "apparmor_disabled";
inline constexpr std::string_view kSelinuxEnforcementOff = "selinux_enforcement_off";
inline constexpr std::string_view kServiceStopped = "service_stopped:";

// Why `current` looks like tampering compared with `previous`, in byte order:
// "defender_realtime_disabled" when realtime protection went from on to off
// (known in both), "apparmor_disabled" and "selinux_enforcement_off" when
// that protection went from on to off (known in both),
// "service_stopped:<name>" for each service that was running and is now
// listed as not running.
std::vector<std::string> defenseTampered(const DefenseObservation& previous, const DefenseObservation& current);

// The platform's defence state for `services`. This build observes nothing:
// realtime state not known, no services.
DefenseObservation observeDefense(const std::vector<std::string>& services);

using DefenseProbe = std::function<DefenseObservation(const std::vector<std::string>& services)>;

// ---- The running set ---------------------------------------------------------

class Sensors {
 public:
  Sensors(const Sensors&) = delete;
  Sensors& operator=(const Sensors&) = delete;
  // Waits for the loops, which end once the stop signal given to `Start` is
  // cancelled.
  ~Sensors();

  // The effective options.
  [[nodiscard]] const Options& options() const { return options_; }

 private:
  friend std::unique_ptr<Sensors> Start(Context& ctx, Emit emit, const Options& options, const Clock& clock,
                                        DefenseProbe probe);
  explicit Sensors(Options options) : options_(std::move(options)) {}

  const Options options_;
  std::vector<std::thread> loops_;
};

// Starts the loops the switches ask for, each on its own thread, until `ctx`
// is cancelled: the defence loop and the admin loop every StatePoll, the file
// loop at once and then every FilePoll. Without a callback, or with every
// switch off, nothing starts (and nothing is logged) and the answer is none.
std::unique_ptr<Sensors> Start(Context& ctx, Emit emit, const Options& options, const Clock& clock = systemClock(),
                               DefenseProbe probe = observeDefense);

}  // namespace bw::sensor
