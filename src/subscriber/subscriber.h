#pragma once
// The agent's side of the fleet API: enrollment and the identifiers the
// fleet link makes, the periodic check-in with inventory and analytics, the
// snapshot uploads, the connection-tag sync, the action result reports and
// the pending-directive document.
//
// Every call goes to the saved fleet API base ("apiBaseUrl") plus a fixed
// path through the shared fleet client (subscriber/client.h) and carries
// the agent identifier. The reporting, upload and fetch operations do
// nothing and report success while the agent is not enrolled. No call
// retries; the calling loop's next period is the retry. The operations
// that take a session send over its kept-alive connections (one session per
// pass); without one each call has a connection of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/connections.h"
#include "collect/process.h"
#include "collect/reader.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "rules/rules.h"
#include "subscriber/client.h"

namespace bw::subscriber {

// Analytics group key written at enrollment.
inline constexpr const char* kProjectKey = "brackenwatcher";
// Check-in period written at enrollment, and the one used when the saved
// period is 0 or less.
inline constexpr std::int64_t kCheckinSeconds = 300;

// ---- Identifiers ---------------------------------------------------------------

// A random (version 4) UUID in lower-case 8-4-4-4-12 form.
std::string newUUID(Random& random);
std::string newUUID();
// 16 random bytes as 32 lower-case hexadecimal digits; a new one per start.
std::string newBootID(Random& random);
std::string newBootID();

// ---- Enrollment ------------------------------------------------------------------

struct EnrollRequest {
  std::string apiBase;  // empty: the built-in fleet API base
  std::string subscriberKey;
  std::string orgToken;
  std::string name;
  std::vector<std::string> tags;
  std::string deviceClass;  // BW_DEVICE_CLASS at enrollment time; empty: "workstation"
};

// Joins a fleet: checks the two credentials, posts the host's facts to
// "<base>/api/bwk/agents/enroll", and on success replaces the subscriber,
// agent and monitoring sections and saves the configuration (the save's
// result is the result). Every failure leaves the configuration untouched.
Result<void> Enroll(const Context& ctx, config::Config& cfg, const collect::Reader& reader,
                    const EnrollRequest& request);

// ---- Check-in ----------------------------------------------------------------------

// The check-in period of `record`: the subscriber section's
// "heartbeatSeconds", 300 s when it is 0 or less.
std::chrono::seconds checkinPeriod(const config::Record& record);

// One check-in: the check-in post (logged), the inventory and the analytics
// events "heartbeat" and "inventory_update" (outcomes dropped). Does nothing
// unless enrolled. True when the fleet accepted the check-in post. The
// check-in loop gives every check-in a session of its own.
bool Heartbeat(const Context& ctx, const config::Config& cfg, const collect::Reader& reader,
               const Clock& clock = systemClock(), https::Session* session = nullptr);

// The check-in loop, or nothing when the agent is not enrolled: a check-in
// at once, then one per period of `clock` until the context is cancelled.
// Check-ins never overlap; periods missed during a long one collapse into
// one. `checkedIn`, when set, is told the time of each accepted check-in.
std::optional<std::function<void(Context&)>> StartHeartbeat(const config::Config& cfg,
                                                             const collect::Reader& reader, const Clock& clock,
                                                             std::function<void(SysTime)> checkedIn = {});

// Posts one analytics event to "<posthogHost>/capture/" when "posthogKey"
// is set; adds "project_key" and "$groups" to `properties`. The outcome is
// dropped.
void capture(const Context& ctx, const config::Subscriber& subscriber, std::string_view event, Body& properties,
             https::Session* session = nullptr);

// ---- Uploads and reports -------------------------------------------------------------

Result<void> UploadConnections(const Context& ctx, const config::Config& cfg,
                               const collect::ConnectionsSnapshot& snapshot, https::Session* session = nullptr);
Result<void> UploadProcesses(const Context& ctx, const config::Config& cfg,
                             const collect::ProcessesResponse& processes, https::Session* session = nullptr);
// "hourOfDay" is the hour of `ts` in the local time zone, or the current
// local hour of `clock` when `ts` is not RFC 3339.
Result<void> UploadMetrics(const Context& ctx, const config::Config& cfg, const std::string& ts,
                           std::int64_t procCount, double cpuPercent, double memPercent, double netBps,
                           const Clock& clock = systemClock(), https::Session* session = nullptr);

// Tells the fleet the user tags of a remote host ("tags" null when `tags`
// is nothing). Does nothing for an empty host; a failure is logged.
void SyncConnectionTags(const Context& ctx, const config::Config& cfg, const std::string& remoteHost,
                        const std::optional<std::vector<std::string>>& tags);

// The outcome of an unsigned process action (by its "id") and of a signed
// directive (by its "directiveId"). Outcomes of the posts are dropped.
void ReportActionResult(const Context& ctx, const config::Config& cfg, const std::string& id, bool ok,
                        const std::string& message, https::Session* session = nullptr);
void ReportSignedResult(const Context& ctx, const config::Config& cfg, const std::string& directiveId, bool ok,
                        const std::string& message, https::Session* session = nullptr);

// ---- The pending-directive document ------------------------------------------------------

struct ConnectionsTagUpdate {
  std::string RemoteHost;
  std::vector<std::string> Tags;  // empty: remove the host's tags
};

struct ProcessActionDirective {
  std::string ID;
  std::int64_t PID = 0;
  std::string Action;
  std::string Name;
};

// A signed action as the fleet sends it, field for field the signed
// directive record that the command guard verifies; `Args` holds the exact
// bytes of "args" as received (empty when absent), because the signature
// covers them.
struct SignedActionTarget {
  std::int64_t PID = 0;
  std::int64_t StartTimeUnixMs = 0;
  std::string ImageSha256;
  std::string Name;
};
struct SignedAction {
  std::string DirectiveID;
  std::string TargetAgentGUID;
  std::int64_t EnrollEpoch = 0;
  std::uint64_t Counter = 0;
  std::string Nonce;
  std::string IssuedAt;
  std::string Expiry;
  std::string Action;
  std::string Args;
  SignedActionTarget TargetIdentity;
  std::string Sig;
};

struct ConnectionsDirective {
  bool RefreshConnections = false;
  std::int64_t UploadIntervalSec = 0;
  std::int64_t CheckIntervalSec = 0;
  std::vector<ConnectionsTagUpdate> TagUpdates;
  std::vector<ProcessActionDirective> ProcessActions;
  std::vector<SignedAction> SignedActions;
  std::vector<rules::Rule> Rules;
  bool UpdateRequested = false;
  // The exact bytes of "healthConfig" (empty when absent, "null" for null).
  std::string HealthConfig;
};

// Decodes the first JSON value of `body` as a whole: any member of a wrong
// JSON type (a fraction or an out-of-range number where an integer belongs
// included) rejects the whole document. Unknown keys are ignored.
Result<ConnectionsDirective> DecodeConnectionsDirective(std::string_view body);

// GETs "<base>/api/bwk/agents/connections/pending?agentGuid=<id>". Nothing
// (and no error) when the agent is not enrolled; from status 300 on the
// error "connections-pending HTTP <status>".
Result<std::optional<ConnectionsDirective>> FetchConnectionsDirective(const Context& ctx,
                                                                      const config::Config& cfg,
                                                                      https::Session* session = nullptr);

// The health-watch list of a directive.
struct HealthConfigDirective {
  std::vector<config::WatchSvc> WatchedServices;
  std::vector<config::WatchTask> WatchedTasks;
  std::int64_t PollSeconds = 0;
};
struct ParsedHealth {
  HealthConfigDirective config;
  bool present = false;  // true only for a present, well-formed configuration
};
// Nothing for an absent or null "healthConfig"; a malformed one is logged
// and also gives nothing.
ParsedHealth ParsedHealthConfig(const ConnectionsDirective& directive);

// `text` escaped as a URL query component (blank as "+").
std::string queryEscape(std::string_view text);

}  // namespace bw::subscriber
