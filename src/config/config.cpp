/*
 * Works out the agent's configuration folder from the environment and the service flag, converts
 * the Record to and from its JSON file, and derives effective settings from optional sections
 * through default-filling accessors. Loading goes readRepaired → Decode, then puts defaults back
 * into zero or empty fields; Load also saves a raised schema version. Config keeps a published
 * snapshot behind viewLock_ for readers. Its Update runs under saveLock_: it copies the snapshot,
 * applies the change, rereads the file, and compares the file with onDisk_ to find keys another
 * process changed. It then writes the merged record and publishes this process's own record.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "applog/applog.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/timefmt.h"

namespace bw::config {
namespace {

// Atomic so any thread can read the flag without a lock. Dir() consults it on every call, so
// setting it moves every path below.
std::atomic<bool> gServiceMode{false};

// An unset variable and an empty one both give the empty string.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

constexpr std::string_view kFolderName = "Brackenwatcher";

}  // namespace

void SetServiceMode(bool on) { gServiceMode.store(on); }
bool ServiceMode() { return gServiceMode.load(); }

std::filesystem::path Dir() {
  // BW_DATA_DIR is used as given, without the folder name appended and without normalising.
  if (auto dataDir = env("BW_DATA_DIR"); !dataDir.empty()) {
    return dataDir;
  }
  std::filesystem::path base;
  // In service mode the base is ProgramData. When that is unset the base is empty and the result
  // is the relative path "Brackenwatcher".
  if (ServiceMode()) {
    base = env("ProgramData");
  } else {
    const std::string xdg = env("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CONFIG_HOME counts only when absolute: "/x" gives /x/Brackenwatcher. A relative value
    // such as "cfg" falls to the last branch, so with HOME=/home/u the result is
    // /home/u/Brackenwatcher, without ".config".
    if (!xdg.empty() && xdg.front() == '/') {
      base = xdg;
    } else if (xdg.empty() && home != nullptr) {
      base = std::string(home) + "/.config";
    } else {
      base = env("HOME");
    }
  }
  // lexically_normal only rewrites the text (".", "..", doubled separators); the filesystem is not
  // touched.
  return (base / kFolderName).lexically_normal();
}

namespace {
std::filesystem::path under(const std::filesystem::path& dir, std::string_view name) {
  return (dir / name).lexically_normal();
}
}  // namespace

std::filesystem::path Path() { return under(Dir(), "config.json"); }
std::filesystem::path DataDir() { return under(Dir(), "data"); }
std::filesystem::path CertDir() { return under(Dir(), "certs"); }
std::filesystem::path LogDir() { return under(Dir(), "logs"); }
std::filesystem::path DBPath() { return under(DataDir(), "history.db"); }
std::filesystem::path OutboxPath() { return under(DataDir(), "forward.db"); }
std::filesystem::path CommandDBPath() { return under(DataDir(), "command.db"); }
std::filesystem::path UpdateDir() { return under(Dir(), "update"); }
std::filesystem::path IsolationPath() { return under(Dir(), "isolation.json"); }

Record Defaults() {
  Record record;
  record.AllowedOrigins = std::vector<std::string>{build::kSiteOrigin, "http://localhost:3040"};
  record.DashboardURL = std::string(build::kSiteOrigin) + "/dashboard";
  return record;
}

// ---- Encoding ----------------------------------------------------------------

json::Record EncodeWatchSvc(const WatchSvc& watch) {
  // "name" is always written; the other members go through putIf.
  json::Record out = json::Record::object();
  out["name"] = watch.Name;
  json::putIf(out, "severity", watch.Severity);
  json::putIf(out, "notify", watch.Notify);
  return out;
}

json::Record EncodeWatchTask(const WatchTask& watch) {
  json::Record out = json::Record::object();
  out["name"] = watch.Name;
  json::putIf(out, "severity", watch.Severity);
  json::putIf(out, "maxRunAgeMinutes", watch.MaxRunAgeMinutes);
  json::putIf(out, "notify", watch.Notify);
  return out;
}

namespace {

json::Record encodeSubscriber(const Subscriber& s) {
  json::Record out = json::Record::object();
  out["enrolled"] = s.Enrolled;
  out["apiBaseUrl"] = s.ApiBaseURL;
  json::putIf(out, "agentGuid", s.AgentGUID);
  json::putIf(out, "companyId", s.CompanyID);
  json::putIf(out, "companyName", s.CompanyName);
  json::putIf(out, "posthogKey", s.PosthogKey);
  json::putIf(out, "posthogHost", s.PosthogHost);
  json::putIf(out, "projectKey", s.ProjectKey);
  json::putIf(out, "heartbeatSeconds", s.HeartbeatSeconds);
  json::putIf(out, "agentSecretEnc", s.AgentSecretEnc);
  json::putIf(out, "commandPubkey", s.CommandPubkey);
  json::putIf(out, "enrollEpoch", s.EnrollEpoch);
  json::putIf(out, "businessCriticalProcesses", s.BusinessCriticalProcesses);
  return out;
}

json::Record encodeAgent(const AgentSettings& a) {
  json::Record out = json::Record::object();
  json::putIf(out, "role", a.Role);
  json::putIf(out, "responsePosture", a.ResponsePosture);
  json::putIf(out, "simulate", a.Simulate);
  json::putIf(out, "deviceClass", a.DeviceClass);
  return out;
}

json::Record encodeMonitoring(const Monitoring& m) {
  json::Record out = json::Record::object();
  json::putIf(out, "enabled", m.Enabled);
  json::putIf(out, "heartbeatSeconds", m.HeartbeatSeconds);
  json::putIf(out, "sensorsDisabled", m.SensorsDisabled);
  json::putIf(out, "securityServices", m.SecurityServices);
  json::putIf(out, "healthWatchDisabled", m.HealthWatchDisabled);
  // An empty list writes no key, and decoding a missing key leaves the list empty, so both
  // round-trip alike.
  if (!m.WatchedServices.empty()) {
    auto& list = out["watchedServices"] = json::Record::array();
    for (const auto& watch : m.WatchedServices) {
      list.push_back(EncodeWatchSvc(watch));
    }
  }
  if (!m.WatchedTasks.empty()) {
    auto& list = out["watchedTasks"] = json::Record::array();
    for (const auto& watch : m.WatchedTasks) {
      list.push_back(EncodeWatchTask(watch));
    }
  }
  json::putIf(out, "healthPollSeconds", m.HealthPollSeconds);
  json::putIf(out, "healthNotifyDisabled", m.HealthNotifyDisabled);
  return out;
}

}  // namespace

// Port, mode, interval, retention and dashboard URL are always written. allowedOrigins is null
// when absent and a list (possibly []) when present. Sections appear only when present.
json::Record Encode(const Record& r) {
  json::Record out = json::Record::object();
  json::putIf(out, "schemaVersion", r.SchemaVersion);
  out["port"] = r.Port;
  out["allowedOrigins"] = r.AllowedOrigins ? json::list(*r.AllowedOrigins) : json::Record(nullptr);
  json::putIf(out, "token", r.Token);
  out["mode"] = r.Mode;
  out["intervalSeconds"] = r.IntervalSeconds;
  out["retentionDays"] = r.RetentionDays;
  out["dashboardUrl"] = r.DashboardURL;
  if (r.Consent) {
    // A present consent always writes both of its keys.
    out["consent"] = {{"acceptedAt", r.Consent->AcceptedAt}, {"version", r.Consent->Version}};
  }
  if (r.Subscriber) {
    out["subscriber"] = encodeSubscriber(*r.Subscriber);
  }
  if (r.Agent) {
    out["agent"] = encodeAgent(*r.Agent);
  }
  if (r.Monitoring) {
    out["monitoring"] = encodeMonitoring(*r.Monitoring);
  }
  if (r.Platform) {
    json::Record platform = json::Record::object();
    json::putIf(platform, "nativeResponse", r.Platform->NativeResponse);
    json::putIf(platform, "nativeObservation", r.Platform->NativeObservation);
    out["platform"] = std::move(platform);
  }
  return out;
}

std::string EncodeFile(const Record& record) { return json::file(Encode(record)); }

// ---- Decoding ------------------------------------------------------------------

void DecodeWatchSvc(json::Decoder& in, WatchSvc& out) {
  // Reads the same keys EncodeWatchSvc writes; a missing key leaves its field as it was.
  in.field("name", out.Name).field("severity", out.Severity).field("notify", out.Notify);
}

void DecodeWatchTask(json::Decoder& in, WatchTask& out) {
  in.field("name", out.Name)
      .field("severity", out.Severity)
      .field("maxRunAgeMinutes", out.MaxRunAgeMinutes)
      .field("notify", out.Notify);
}

namespace {

void decodeConsent(json::Decoder& in, Consent& out) {
  in.field("acceptedAt", out.AcceptedAt).field("version", out.Version);
}

void decodeSubscriber(json::Decoder& in, Subscriber& out) {
  in.field("enrolled", out.Enrolled)
      .field("apiBaseUrl", out.ApiBaseURL)
      .field("agentGuid", out.AgentGUID)
      .field("companyId", out.CompanyID)
      .field("companyName", out.CompanyName)
      .field("posthogKey", out.PosthogKey)
      .field("posthogHost", out.PosthogHost)
      .field("projectKey", out.ProjectKey)
      .field("heartbeatSeconds", out.HeartbeatSeconds)
      .field("agentSecretEnc", out.AgentSecretEnc)
      .field("commandPubkey", out.CommandPubkey)
      .field("enrollEpoch", out.EnrollEpoch)
      .field("businessCriticalProcesses", out.BusinessCriticalProcesses);
}

void decodeAgent(json::Decoder& in, AgentSettings& out) {
  in.field("role", out.Role)
      .field("responsePosture", out.ResponsePosture)
      .field("simulate", out.Simulate)
      .field("deviceClass", out.DeviceClass);
}

void decodeMonitoring(json::Decoder& in, Monitoring& out) {
  in.field("enabled", out.Enabled)
      .field("heartbeatSeconds", out.HeartbeatSeconds)
      .field("sensorsDisabled", out.SensorsDisabled)
      .field("securityServices", out.SecurityServices)
      .field("healthWatchDisabled", out.HealthWatchDisabled)
      .objects("watchedServices", out.WatchedServices, DecodeWatchSvc)
      .objects("watchedTasks", out.WatchedTasks, DecodeWatchTask)
      .field("healthPollSeconds", out.HealthPollSeconds)
      .field("healthNotifyDisabled", out.HealthNotifyDisabled);
}

void decodePlatform(json::Decoder& in, Platform& out) {
  in.field("nativeResponse", out.NativeResponse).field("nativeObservation", out.NativeObservation);
}

}  // namespace

// Every key is offered to the decoder before its error is checked. Fields already applied stay in
// `r` even when an error is returned.
Result<void> Decode(const json::Map& document, Record& r) {
  json::Decoder in(document, "config");
  in.field("schemaVersion", r.SchemaVersion)
      .field("port", r.Port)
      .field("allowedOrigins", r.AllowedOrigins)
      .field("token", r.Token)
      .field("mode", r.Mode)
      .field("intervalSeconds", r.IntervalSeconds)
      .field("retentionDays", r.RetentionDays)
      .field("dashboardUrl", r.DashboardURL)
      .section("consent", r.Consent, decodeConsent)
      .section("subscriber", r.Subscriber, decodeSubscriber)
      .section("agent", r.Agent, decodeAgent)
      .section("monitoring", r.Monitoring, decodeMonitoring)
      .section("platform", r.Platform, decodePlatform);
  if (in.error()) {
    return std::unexpected(*in.error());
  }
  return {};
}

// ---- Accessors -------------------------------------------------------------------

bool IsEnrolled(const Record& r) { return r.Subscriber && r.Subscriber->Enrolled && !r.Subscriber->AgentGUID.empty(); }

// An enrolled agent without a "monitoring" section counts as monitoring; with the section, its
// Enabled flag decides.
bool MonitoringEnabled(const Record& r) { return IsEnrolled(r) && (!r.Monitoring || r.Monitoring->Enabled); }

bool SensorsEnabled(const Record& r) { return MonitoringEnabled(r) && (!r.Monitoring || !r.Monitoring->SensorsDisabled); }

std::vector<std::string> SecurityServices(const Record& r) {
  return r.Monitoring ? r.Monitoring->SecurityServices : std::vector<std::string>{};
}

std::int64_t HeartbeatSeconds(const Record& r) {
  // Zero or negative means unset: a stored -5 or a missing section both give 60.
  return r.Monitoring && r.Monitoring->HeartbeatSeconds > 0 ? r.Monitoring->HeartbeatSeconds : 60;
}

// Off without a "monitoring" section, and off with one unless at least one service or task is
// watched.
bool HealthWatchEnabled(const Record& r) {
  return r.Monitoring && !r.Monitoring->HealthWatchDisabled &&
         (!r.Monitoring->WatchedServices.empty() || !r.Monitoring->WatchedTasks.empty());
}

std::int64_t HealthPollSeconds(const Record& r) {
  return r.Monitoring && r.Monitoring->HealthPollSeconds > 0 ? r.Monitoring->HealthPollSeconds : 60;
}

// Notifications default to on; only an explicit HealthNotifyDisabled turns them off.
bool HealthNotifyEnabled(const Record& r) { return !r.Monitoring || !r.Monitoring->HealthNotifyDisabled; }

// A consent section with version 0 does not count as consent.
bool HasConsent(const Record& r) { return r.Consent && r.Consent->Version >= 1; }

std::string AgentRole(const Record& r) { return r.Agent && !r.Agent->Role.empty() ? r.Agent->Role : "defensive"; }

std::string AgentPosture(const Record& r) {
  return r.Agent && !r.Agent->ResponsePosture.empty() ? r.Agent->ResponsePosture : "observe";
}

// Simulation is on when there is no "agent" section, and otherwise follows its Simulate flag.
bool AgentSimulate(const Record& r) { return !r.Agent || r.Agent->Simulate; }

std::string DeviceClass(const Record& r) {
  return r.Agent && !r.Agent->DeviceClass.empty() ? r.Agent->DeviceClass : "workstation";
}

bool NativeResponse(const Record& r) { return r.Platform && r.Platform->NativeResponse; }
bool NativeObservation(const Record& r) { return r.Platform && r.Platform->NativeObservation; }

// ---- Load and save -----------------------------------------------------------------

Result<void> saveLocked(const Record& record, const std::filesystem::path& path) {
  // The folder is created with 0755 first; the file is then written whole with mode 0600.
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return made;
  }
  return writeFileAtomic(path, EncodeFile(record), 0600);
}

namespace {

// lstat, so a dangling symbolic link still counts as present. isRegularFile below uses stat, which
// follows links.
bool fileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file over the defaults and repaired; `raisedSchema` tells whether the
// schema version had to be raised to 1. A file too large to be a
// configuration counts as unreadable; `tooLarge` then says why.
std::optional<Record> readRepaired(const std::filesystem::path& path, bool& raisedSchema,
                                   std::optional<Error>* tooLarge = nullptr) {
  // Reset first, so a failed read never reports a raise.
  raisedSchema = false;
  Record record = Defaults();
  struct stat st {};
  // Only regular files are measured, so an oversized file is refused without reading it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    if (tooLarge != nullptr) {
      *tooLarge = Error(fmt::format("{} bytes, more than {}", st.st_size, kMaxFileBytes));
    }
    return std::nullopt;
  }
  // A missing file also fails here. `tooLarge` is set only when the file exists, which separates
  // "absent" from "unreadable".
  auto content = readFile(path, kMaxFileBytes);
  if (!content) {
    if (tooLarge != nullptr && fileExists(path)) {
      *tooLarge = content.error();  // grew past the limit while it was read
    }
    return std::nullopt;
  }
  std::string_view text = *content;
  // A UTF-8 byte order mark is dropped so the parser accepts the text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  auto document = json::parse(text);
  if (!document) {
    return std::nullopt;
  }
  // A wrong-typed value leaves its field at the default; the rest is taken.
  ignore(Decode(*document, record), "decode the configuration");

  // Zero or below means unset: "port": 0 gives 47600, and "intervalSeconds": -1 gives 60. An empty
  // mode gives "on-demand".
  if (record.Port == 0) {
    record.Port = kDefaultPort;
  }
  if (record.IntervalSeconds < 1) {
    record.IntervalSeconds = kDefaultIntervalSeconds;
  }
  if (record.RetentionDays < 1) {
    record.RetentionDays = kDefaultRetentionDays;
  }
  if (record.Mode.empty()) {
    record.Mode = kModeOnDemand;
  }
  // Defaults() already holds 1, so this fires only when the file itself gave 0 or less.
  if (record.SchemaVersion < 1) {
    record.SchemaVersion = 1;
    raisedSchema = true;
  }
  return record;
}

// Renames the unreadable file at `path` to "config.json.unreadable-<UTC
// time>" and logs where it went.
Result<void> keepUnreadable(const std::filesystem::path& path) {
  // Dashes and colons are removed so the stamp gives a plain file name suffix.
  std::string stamp = formatRFC3339(systemClock().now());
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::filesystem::path aside = path;
  aside += ".unreadable-" + stamp;
  // When the plain name is taken, suffixes .2 upward are tried. The loop stops at .99 whether or
  // not that name exists.
  for (int n = 2; fileExists(aside) && n < 100; ++n) {
    aside = path;
    aside += ".unreadable-" + stamp + "." + std::to_string(n);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return failf("keep the unreadable {} aside: {}", path.string(), errnoText(errno));
  }
  applog::error("config: {} could not be read; kept as {} before saving a new one", path.string(), aside.string());
  return {};
}

// Calls `f(index, key)` for every top-level key of the file.
template <class F>
void forEachKey(const F& f) {
  // Each index is the key's bit in Config::fileOwns_ (16 bits, 13 used). A new top-level Record
  // field needs an entry here with the next index, and that field must support ==.
  f(0, &Record::SchemaVersion);
  f(1, &Record::Port);
  f(2, &Record::AllowedOrigins);
  f(3, &Record::Token);
  f(4, &Record::Mode);
  f(5, &Record::IntervalSeconds);
  f(6, &Record::RetentionDays);
  f(7, &Record::DashboardURL);
  f(8, &Record::Consent);
  f(9, &Record::Subscriber);
  f(10, &Record::Agent);
  f(11, &Record::Monitoring);
  f(12, &Record::Platform);
}

}  // namespace

// Same repair as Load, but nothing is saved or logged.
std::optional<Record> Read(const std::filesystem::path& path) {
  bool raisedSchema = false;
  return readRepaired(path, raisedSchema);
}

// Never fails: an unreadable, absent or oversized file gives Defaults(), and only the oversized
// case is logged.
Record Load(const std::filesystem::path& path) {
  bool raisedSchema = false;
  std::optional<Error> tooLarge;
  auto record = readRepaired(path, raisedSchema, &tooLarge);
  if (!record) {
    if (tooLarge) {
      applog::error("config: {} is too large to be a configuration ({}); starting with the defaults", path.string(),
                    *tooLarge);
    }
    return Defaults();
  }
  if (raisedSchema) {
    ignore(saveLocked(*record, path), "write the schema version");
  }
  return *record;
}

// ---- Config ------------------------------------------------------------------------

Config::Config(Record record, std::filesystem::path path)
    : path_(std::move(path)), onDisk_(Read(path_).value_or(record)),
      current_(std::make_shared<const Record>(std::move(record))) {}

// The returned pointer keeps its snapshot alive after a later publish replaces current_.
std::shared_ptr<const Record> Config::view() const {
  std::lock_guard lock(viewLock_);
  return current_;
}

void Config::publish(Record record) {
  // The record is allocated before taking the lock, so the lock covers only the pointer swap.
  auto next = std::make_shared<const Record>(std::move(record));
  std::lock_guard lock(viewLock_);
  current_ = std::move(next);
}

// A no-op change, so a plain save goes through the same merge with the file as any update.
Result<void> Config::Save() {
  return Update([](Record&) {});
}

Result<void> Config::Update(const std::function<void(Record&)>& change) {
  // Held for the whole read-merge-write; onDisk_ and fileOwns_ are touched only under it.
  std::lock_guard lock(saveLock_);
  // `next` becomes this process's record; `out` is what gets written and may take some keys from
  // the file.
  Record next = *view();
  change(next);
  Record out = next;
  auto file = Read(path_);
  // A missing file is simply written. A present but unreadable regular file is renamed aside
  // first. If that rename fails, the change is still published but nothing is written and the
  // rename error is returned.
  if (!file && isRegularFile(path_)) {
    // A file this agent could not read (too large, not JSON) may still be
    // someone's work: it is kept beside the new one, never written over.
    if (auto kept = keepUnreadable(path_); !kept) {
      publish(std::move(next));
      return std::unexpected(kept.error());
    }
  }
  // Each key that differs between the file and onDisk_ is marked as the file's for good, since
  // bits are never cleared. For example, if another process enrolled, "subscriber" differs and bit
  // 9 is set, so this save writes the file's subscriber with `change` applied on top. `theirs` is
  // built once and lazily, so `change` runs at most twice.
  if (file) {
    // A key someone else changed in the file belongs to the file from then
    // on: it is written as the file has it, with this change applied.
    std::optional<Record> theirs;
    forEachKey([&](std::size_t index, auto Record::*key) {
      if (!((*file).*key == onDisk_.*key)) {
        fileOwns_.set(index);
      }
      if (fileOwns_.test(index)) {
        if (!theirs) {
          theirs = *file;
          change(*theirs);
        }
        out.*key = (*theirs).*key;
      }
    });
  }
  // onDisk_ follows only a successful write, so the next comparison is against what the file
  // really holds.
  auto saved = saveLocked(out, path_);
  if (saved) {
    onDisk_ = std::move(out);
  }
  // This process's own record is published, not `out`, so keys owned by the file do not change the
  // running view. The record is published even when the write failed.
  publish(std::move(next));
  return saved;
}

}  // namespace bw::config
