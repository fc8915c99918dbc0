#pragma once
// The agent's configuration: where its data folder is, the `Config` record
// kept in "config.json", how it is loaded with defaults and saved, and the
// accessor rules through which the other components read its optional
// sections.

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace bw::config {

inline constexpr std::int64_t kDefaultPort = 47600;
inline constexpr std::int64_t kDefaultIntervalSeconds = 60;
inline constexpr std::int64_t kDefaultRetentionDays = 14;
inline constexpr const char* kModeOnDemand = "on-demand";
inline constexpr const char* kModeBackground = "background";

// ---- Folder layout ---------------------------------------------------------

// The process-wide service mode flag, set at start-up for the "service"
// command; it moves the configuration folder.
void SetServiceMode(bool on);
bool ServiceMode();

// Resolved on every call from the environment and the service mode flag.
std::filesystem::path Dir();
std::filesystem::path Path();           // Dir/config.json
std::filesystem::path DataDir();        // Dir/data
std::filesystem::path CertDir();        // Dir/certs
std::filesystem::path LogDir();         // Dir/logs
std::filesystem::path DBPath();         // DataDir/history.db
std::filesystem::path OutboxPath();     // DataDir/forward.db
std::filesystem::path CommandDBPath();  // DataDir/command.db
std::filesystem::path UpdateDir();      // Dir/update
std::filesystem::path IsolationPath();  // Dir/isolation.json

// ---- The record ------------------------------------------------------------

struct Consent {
  std::string AcceptedAt;
  std::int64_t Version = 0;
  friend bool operator==(const Consent&, const Consent&) = default;
};

struct Subscriber {
  bool Enrolled = false;
  std::string ApiBaseURL;
  std::string AgentGUID;
  std::string CompanyID;
  std::string CompanyName;
  std::string PosthogKey;
  std::string PosthogHost;
  std::string ProjectKey;
  std::int64_t HeartbeatSeconds = 0;
  std::string AgentSecretEnc;
  std::string CommandPubkey;
  std::int64_t EnrollEpoch = 0;
  std::vector<std::string> BusinessCriticalProcesses;
  friend bool operator==(const Subscriber&, const Subscriber&) = default;
};

struct AgentSettings {
  std::string Role;
  std::string ResponsePosture;
  bool Simulate = false;
  std::string DeviceClass;
  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

// One watched service.
struct WatchSvc {
  std::string Name;
  std::string Severity;
  std::string Notify;
  friend bool operator==(const WatchSvc&, const WatchSvc&) = default;
};

// One watched scheduled task.
struct WatchTask {
  std::string Name;
  std::string Severity;
  std::int64_t MaxRunAgeMinutes = 0;
  std::string Notify;
  friend bool operator==(const WatchTask&, const WatchTask&) = default;
};

struct Monitoring {
  bool Enabled = false;
  std::int64_t HeartbeatSeconds = 0;
  bool SensorsDisabled = false;
  std::vector<std::string> SecurityServices;
  bool HealthWatchDisabled = false;
  std::vector<WatchSvc> WatchedServices;
  std::vector<WatchTask> WatchedTasks;
  std::int64_t HealthPollSeconds = 0;
  bool HealthNotifyDisabled = false;
  friend bool operator==(const Monitoring&, const Monitoring&) = default;
};

// How this platform's own facilities are used. Set only by the local
// configuration file: profiles, presets and the fleet never change it.
struct Platform {
  // Process actions, network blocking and host isolation that act, instead
  // of the refusals; off by default.
  bool NativeResponse = false;
  // Service and timer probes, desktop notifications, defence, administrator
  // and file-change observations from this machine's own facilities, instead
  // of the hooks that know nothing; off by default.
  bool NativeObservation = false;
  friend bool operator==(const Platform&, const Platform&) = default;
};

// The content of config.json. Field order is the file's key order.
struct Record {
  std::int64_t SchemaVersion = 1;
  std::int64_t Port = kDefaultPort;
  // Absent (written as null) differs from empty (written as []).
  std::optional<std::vector<std::string>> AllowedOrigins;
  std::string Token;
  std::string Mode = kModeOnDemand;
  std::int64_t IntervalSeconds = kDefaultIntervalSeconds;
  std::int64_t RetentionDays = kDefaultRetentionDays;
  std::string DashboardURL;
  std::optional<config::Consent> Consent;
  std::optional<config::Subscriber> Subscriber;
  std::optional<AgentSettings> Agent;
  std::optional<config::Monitoring> Monitoring;
  // "platform", omitted when absent; its switches omitted when false.
  std::optional<config::Platform> Platform;
  friend bool operator==(const Record&, const Record&) = default;
};

// The record every load starts from: schema 1, port 47600, the two allowed
// origins, "on-demand", 60 s, 14 days, the dashboard address, no sections.
Record Defaults();

// The record as the file holds it.
json::Record Encode(const Record& record);
std::string EncodeFile(const Record& record);
// Applies the keys of a parsed document to `record`: keys present replace
// values, wrong-typed values are reported and skipped, unknown keys ignored.
Result<void> Decode(const json::Map& document, Record& record);
json::Record EncodeWatchSvc(const WatchSvc& watch);
json::Record EncodeWatchTask(const WatchTask& watch);
void DecodeWatchSvc(json::Decoder& in, WatchSvc& out);
void DecodeWatchTask(json::Decoder& in, WatchTask& out);

// ---- Accessor rules (pure functions of a record) ----------------------------

bool IsEnrolled(const Record& r);
bool MonitoringEnabled(const Record& r);
bool SensorsEnabled(const Record& r);
std::vector<std::string> SecurityServices(const Record& r);
std::int64_t HeartbeatSeconds(const Record& r);
bool HealthWatchEnabled(const Record& r);
std::int64_t HealthPollSeconds(const Record& r);
bool HealthNotifyEnabled(const Record& r);
bool HasConsent(const Record& r);
std::string AgentRole(const Record& r);
std::string AgentPosture(const Record& r);
bool AgentSimulate(const Record& r);
std::string DeviceClass(const Record& r);
// The "platform" section's "nativeResponse"; false when the section is absent.
bool NativeResponse(const Record& r);
// The "platform" section's "nativeObservation"; false when the section is absent.
bool NativeObservation(const Record& r);

// Writes `record` to `path` (folder created 0755, file 0600, two-space JSON,
// replaced atomically). Callers must hold the save lock.
Result<void> saveLocked(const Record& record, const std::filesystem::path& path);

// ---- The shared configuration ----------------------------------------------

// The one configuration of a running agent. Readers take a snapshot, which
// stays consistent while a writer replaces the record; writers serialise on
// the save lock.
//
// Another process may change the file while this one runs: `enroll` and
// `unenroll` from the command line, or a hand edit. A save never undoes
// such a change: once another process changed a top-level key of the file,
// every later save writes that key as the file then has it, with the save's
// own change applied on top; every other key is written from this process's
// record. This process's record itself keeps what it loaded (such
// changes take effect at the next start).
class Config {
 public:
  explicit Config(Record record, std::filesystem::path path = Path());
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // A consistent copy of the whole record.
  [[nodiscard]] std::shared_ptr<const Record> view() const;

  // Writes the current record (see above for keys changed by others).
  Result<void> Save();
  // Under the save lock: applies `change` to a copy of the record, makes it
  // the current record and writes it. A file that is there but cannot be
  // read (too large, not JSON) is first renamed to
  // "config.json.unreadable-<UTC time>"; when that fails nothing is written.
  // A failed write is returned; the change stays in effect for this run. `change` may run twice (also on the file's
  // content), so it must only depend on the record it is given and what it
  // captured.
  Result<void> Update(const std::function<void(Record&)>& change);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  bool IsEnrolled() const { return config::IsEnrolled(*view()); }
  bool MonitoringEnabled() const { return config::MonitoringEnabled(*view()); }
  bool SensorsEnabled() const { return config::SensorsEnabled(*view()); }
  std::vector<std::string> SecurityServices() const { return config::SecurityServices(*view()); }
  std::int64_t HeartbeatSeconds() const { return config::HeartbeatSeconds(*view()); }
  bool HealthWatchEnabled() const { return config::HealthWatchEnabled(*view()); }
  std::int64_t HealthPollSeconds() const { return config::HealthPollSeconds(*view()); }
  bool HealthNotifyEnabled() const { return config::HealthNotifyEnabled(*view()); }
  bool HasConsent() const { return config::HasConsent(*view()); }
  std::string AgentRole() const { return config::AgentRole(*view()); }
  std::string AgentPosture() const { return config::AgentPosture(*view()); }
  bool AgentSimulate() const { return config::AgentSimulate(*view()); }
  std::string DeviceClass() const { return config::DeviceClass(*view()); }
  bool NativeResponse() const { return config::NativeResponse(*view()); }
  bool NativeObservation() const { return config::NativeObservation(*view()); }

 private:
  void publish(Record record);

  const std::filesystem::path path_;
  std::mutex saveLock_;
  // Under saveLock_: the file as this process last read or wrote it, and the
  // top-level keys (in file order) that another process changed in it.
  Record onDisk_;
  std::bitset<16> fileOwns_;
  mutable std::mutex viewLock_;  // guards only the pointer swap
  std::shared_ptr<const Record> current_;
};

// The largest config.json read; a larger file is treated as unreadable.
inline constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// Reads the file at `path` over the defaults; never fails. A schema version
// below 1 is raised to 1 and saved at once. A file larger than kMaxFileBytes
// gives the defaults, and the log says so.
Record Load(const std::filesystem::path& path = Path());
// The file at `path` as Load reads it, without saving anything; nothing
// when it cannot be read or is not JSON.
std::optional<Record> Read(const std::filesystem::path& path);

}  // namespace bw::config
