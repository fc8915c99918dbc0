#pragma once
// The security sensors: up to three background loops that look for signs of
// an attack on the host and report them as "critical" events through an
// `Emit` callback: a defence-tamper check (realtime protection switched off,
// security services stopped), a new-local-administrator check, and the file
// sensor (bursts of modified files, touched canary files; watch.h).
//
// The observations come from platform hooks (`Hooks`), chosen once at start
// by the caller. The default hooks observe no defence state and no local
// administrators and give the file sensor no notification source, so only
// the file sensor's polling raises events with them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "sensor/admins.h"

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
inline constexpr std::string_view kNewLocalAdmin = "NEW_LOCAL_ADMIN";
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

// ---- Administrator observation -------------------------------------------------

// The local administrators as the platform sees them now (admins.h); an
// error when they could not be read this time, and the check keeps what it
// knew. This build's default observes none.
Result<Admins> observeAdmins();

using AdminProbe = std::function<Result<Admins>()>;

// ---- File-change notifications -------------------------------------------------

// One change a notification source reports below its watch roots.
struct FileChange {
  std::string path;
  // The content was written. Otherwise the file appeared, was renamed or
  // had its details changed, and counts only when its modification time
  // says so.
  bool written = false;
  // A rename: the path the file had before; empty otherwise.
  std::string renamedFrom;
};

using ChangeSink = std::function<void(const FileChange&)>;

// A notification source watching its roots.
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // Reports changes to `sink`, from the calling thread, until `stop` is
  // requested (then success). An error when the watch can no longer see
  // every change (the file sensor then polls again).
  virtual Result<void> run(std::stop_token stop, const ChangeSink& sink) = 0;
};

// A file-change notification source: `open` starts watching the folders
// (and every folder below them); an error when it cannot watch them all.
struct FileSource {
  std::string name;  // as the start-up line names it ("inotify")
  std::function<Result<std::unique_ptr<ChangeWatcher>>(const std::vector<std::string>& roots)> open;
  explicit operator bool() const { return static_cast<bool>(open); }
};

// ---- Platform hooks --------------------------------------------------------------

// What the sensors observe through. The defaults observe nothing and give
// the file sensor no notification source (it polls).
struct Hooks {
  DefenseProbe defense = observeDefense;
  AdminProbe admins = observeAdmins;
  FileSource files;
};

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
                                        Hooks hooks);
  Sensors(Options options, Hooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

  const Options options_;
  const Hooks hooks_;
  std::vector<std::thread> loops_;
};

// Starts the loops the switches ask for, each on its own thread, until `ctx`
// is cancelled: the defence loop and the admin loop every StatePoll, the file
// loop at once and then every FilePoll. Without a callback, or with every
// switch off, nothing starts (and nothing is logged) and the answer is none.
//
// The admin loop reads the administrators at start and only records them;
// from then on each wake-up raises "NEW_LOCAL_ADMIN" once for every name
// that was not an administrator at the check before, with the payload
// {"user": name, "via": "uid0" or "group:<name>"}. A name that leaves and
// comes back raises again; a failed read keeps the names known before.
//
// With a notification source among the hooks, the file loop counts mass
// changes from its notifications (and names the source at the end of the
// start-up line, " files=<name>"); canaries are still polled.
std::unique_ptr<Sensors> Start(Context& ctx, Emit emit, const Options& options, const Clock& clock = systemClock(),
                               Hooks hooks = {});

}  // namespace bw::sensor
