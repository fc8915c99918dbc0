/*
 * Builds the agent's random identifiers, enrolls the agent with the fleet and saves what the fleet
 * returns, runs the periodic check-in, and posts snapshots, metrics, connection tags and action
 * results. Every call after enrollment first copies the enrolled subscriber section and does
 * nothing without it, then posts to that section's saved ApiBaseURL with its AgentGUID. Each call
 * passes its caller's session on to postJSON, so posts made in one pass can share connections.
 * Enroll is the only writer of the configuration here: one Update replaces the subscriber, agent
 * and monitoring sections together.
 */
#include "subscriber/subscriber.h"

#include <ctime>

#include <fmt/format.h>

#include "applog/applog.h"
#include "collect/facts.h"
#include "core/build_info.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "geo/geo.h"
#include "secret/secret.h"
#include "subscriber/internal/replies.h"

namespace bw::subscriber {
namespace {

// Returned when the enroll reply decoded cleanly but carried no agent id; the configuration is
// left as it was.
constexpr std::string_view kNoAgentId = "enroll returned no agent id (check the org token + subscriber key)";

// The subscriber section of an enrolled agent, or nothing.
std::optional<config::Subscriber> enrolledSection(const config::Config& cfg) {
  // The section is returned by value, so callers keep a copy of it and hold nothing from the view
  // while they post.
  const auto record = cfg.view();
  if (!config::IsEnrolled(*record)) {
    return std::nullopt;
  }
  return *record->Subscriber;
}

std::string hexOf(const std::string& bytes) { return crypto::hex(bytes); }

std::string randomBytes(Random& random, std::size_t n) {
  // Whatever length the source gives, resize makes the result exactly n bytes, so newUUID can
  // index bytes 6 and 8 safely.
  std::string bytes = random.bytes(n);
  bytes.resize(n, '\0');  // a failed source leaves zeros
  return bytes;
}

}  // namespace

// ---- Identifiers ---------------------------------------------------------------

std::string newUUID(Random& random) {
  std::string bytes = randomBytes(random, 16);
  // Sets the version nibble to 4, e.g. 0xA7 & 0x0f = 0x07, | 0x40 = 0x47, so the third group
  // always starts with '4'.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  // Sets the variant bits to binary 10, e.g. 0xF3 & 0x3f = 0x33, | 0x80 = 0xB3, so the fourth
  // group starts with 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  const std::string hex = hexOf(bytes);
  // The 32 hex digits are split 8-4-4-4-12 at offsets 0, 8, 12, 16 and 20; the last substr takes
  // the final 12 digits.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string newUUID() { return newUUID(crypto::systemRandom()); }

std::string newBootID(Random& random) { return hexOf(randomBytes(random, 16)); }

std::string newBootID() { return newBootID(crypto::systemRandom()); }

// ---- Enrollment ------------------------------------------------------------------

Result<void> Enroll(const Context& ctx, config::Config& cfg, const collect::Reader& reader,
                    const EnrollRequest& request) {
  // Both credentials are checked before any host reading or network call, so a missing one costs
  // nothing and changes nothing.
  if (request.orgToken.empty()) {
    return fail("an org token is required (e.g. COMP-XXXXXXXX) \u2014 copy it from your fleet profile");
  }
  if (request.subscriberKey.empty()) {
    return fail("a subscriber agent key is required (e.g. BWA-\u2026) \u2014 copy it from your fleet profile");
  }
  const collect::Diagnostics diag = collect::Diag(reader, systemClock().now());
  const collect::HostFactsRecord facts = collect::HostFacts(reader);
  std::vector<std::string> tags = request.tags;
  const std::string& host = diag.OS.Hostname;
  // The hostname goes to the front unless it is empty or already tagged: tags {"lab"} on host
  // "ws1" become {"ws1","lab"}, while {"ws1"} stays as it is.
  if (!host.empty() && std::find(tags.begin(), tags.end(), host) == tags.end()) {
    tags.insert(tags.begin(), host);
  }
  // The chosen base is also saved as ApiBaseURL below, so every later fleet call goes to the same
  // place enrollment did.
  const std::string base = request.apiBase.empty() ? std::string(build::kFleetApiBase) : request.apiBase;
  const Body body{
      {"subscriberAgentKey", request.subscriberKey},
      {"orgToken", request.orgToken},
      {"agentName", request.name},
      {"tags", json::list(tags)},
      {"hostname", host},
      {"osFamily", diag.OS.Platform},
      {"osVersion", diag.OS.Release},
      {"osBuild", facts.OSBuild},
      {"architecture", diag.OS.Arch},
      {"agentVersion", build::kAgentVersion},
      {"internalIp", facts.InternalIP},
      {"internalIp2", facts.InternalIP2},
      {"mac", facts.MAC},
      {"serialNumber", facts.SerialNumber},
      {"domain", facts.Domain},
      {"domainRole", facts.DomainRole},
      {"domainJoined", facts.DomainJoined},
      {"bootTimeEpoch", facts.BootTimeEpoch},
  };
  config::Subscriber subscriber;
  std::string agentSecret;
  // The decoder fills `subscriber` and `agentSecret` from the reply; the checks below run on what
  // it filled in.
  auto posted = postJSON(ctx, base + "/api/bwk/agents/enroll", body, [&](const json::Map& value) {
    return internal::decodeEnrollment(value, subscriber, agentSecret);
  });
  if (!posted) {
    applog::error("enroll failed: {}", posted.error());
    return wrap("enroll failed", posted.error());
  }
  // A reply without an agent id fails before the Update, so no half-enrolled configuration is
  // saved.
  if (subscriber.AgentGUID.empty()) {
    return fail(std::string(kNoAgentId));
  }
  applog::info("enrolled: agent {} in org {} via {}", subscriber.AgentGUID, quote(subscriber.CompanyName), base);

  subscriber.Enrolled = true;
  subscriber.ApiBaseURL = base;
  subscriber.PosthogKey = build::kPosthogKey;
  subscriber.PosthogHost = build::kPosthogHost;
  subscriber.ProjectKey = kProjectKey;
  subscriber.HeartbeatSeconds = kCheckinSeconds;
  // The secret is stored only in encoded form, and only when the reply carried one.
  if (!agentSecret.empty()) {
    subscriber.AgentSecretEnc = secret::encode(agentSecret);
  }
  const config::AgentSettings agent{.Role = "defensive",
                                    .ResponsePosture = "observe",
                                    .Simulate = true,
                                    .DeviceClass = request.deviceClass.empty() ? "workstation" : request.deviceClass};
  config::Monitoring monitoring;
  monitoring.Enabled = true;
  monitoring.HeartbeatSeconds = 60;
  // The three sections are replaced in one Update, and the result of that save is the result of
  // enrolling.
  return cfg.Update([&](config::Record& record) {
    record.Subscriber = subscriber;
    record.Agent = agent;
    record.Monitoring = monitoring;
  });
}

// ---- Check-in ----------------------------------------------------------------------

std::chrono::seconds checkinPeriod(const config::Record& record) {
  // A missing section counts as 0; HeartbeatSeconds 60 gives 60 s, while 0 or -5 give the 300 s
  // default.
  const std::int64_t seconds = record.Subscriber ? record.Subscriber->HeartbeatSeconds : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : kCheckinSeconds);
}

void capture(const Context& ctx, const config::Subscriber& subscriber, std::string_view event, Body& properties,
             https::Session* session) {
  // Without a key nothing is posted and `properties` is left untouched.
  if (subscriber.PosthogKey.empty()) {
    return;
  }
  // These keys are written into the caller's map, which is why `properties` is not const.
  properties["project_key"] = subscriber.ProjectKey;
  properties["$groups"] = json::Record{{"company", subscriber.CompanyID}};
  const Body body{
      {"api_key", subscriber.PosthogKey},
      {"event", std::string(event)},
      {"distinct_id", subscriber.AgentGUID},
      {"properties", bodyRecord(properties)},
  };
  // The post's outcome is handed to ignore, so analytics never change the caller's result.
  ignore(postJSON(ctx, subscriber.PosthogHost + "/capture/", body, {}, {.session = session}), "analytics capture");
}

bool Heartbeat(const Context& ctx, const config::Config& cfg, const collect::Reader& reader, const Clock& clock,
               https::Session* session) {
  // When the agent is not enrolled the result is false, and nothing is read from the host or
  // posted.
  const auto subscriber = enrolledSection(cfg);
  if (!subscriber) {
    return false;
  }
  const collect::Diagnostics diag = collect::Diag(reader, clock.now());
  const collect::HostFactsRecord facts = collect::HostFacts(reader);
  const std::string& base = subscriber->ApiBaseURL;
  const std::string& agent = subscriber->AgentGUID;

  const Call call{.session = session};
  // Only this post decides the return value; the inventory and analytics posts below go out even
  // when it fails.
  const auto checkedIn =
      postJSON(ctx, base + "/api/bwk/agents/checkin", {{"agentGuid", agent}, {"online", true}}, {}, call);
  if (!checkedIn) {
    applog::error("heartbeat checkin failed: {}", checkedIn.error());
  } else {
    applog::info("heartbeat checkin ok (agent {})", agent);
  }

  // Shifting by 20 turns bytes into whole MiB: 8,589,934,592 bytes give 8192. Only the first disk
  // is reported, and with no disks both disk values stay 0.
  const auto ramMb = static_cast<std::int64_t>(diag.Memory.TotalBytes >> 20);
  std::int64_t diskTotalMb = 0;
  std::int64_t diskFreeMb = 0;
  if (!diag.Disks.empty()) {
    diskTotalMb = static_cast<std::int64_t>(diag.Disks.front().TotalBytes >> 20);
    diskFreeMb = static_cast<std::int64_t>(diag.Disks.front().FreeBytes >> 20);
  }
  ignore(postJSON(ctx, base + "/api/bwk/agents/inventory",
                  {
                      {"agentGuid", agent},
                      {"cpuModel", diag.CPU.Model},
                      {"cpuCores", diag.CPU.Cores},
                      {"ramMb", ramMb},
                      {"diskTotalMb", diskTotalMb},
                      {"diskFreeMb", diskFreeMb},
                      {"internalIp", facts.InternalIP},
                      {"internalIp2", facts.InternalIP2},
                      {"bootTimeEpoch", facts.BootTimeEpoch},
                  },
                  {}, call),
         "inventory");

  Body none;
  // capture adds keys to its map, so both property maps are mutable locals, not temporaries.
  capture(ctx, *subscriber, "heartbeat", none, session);
  Body inventory{
      {"os_family", diag.OS.Platform},
      {"agent_version", build::kAgentVersion},
      {"cpu_cores", diag.CPU.Cores},
      {"ram_mb", ramMb},
  };
  capture(ctx, *subscriber, "inventory_update", inventory, session);
  return checkedIn.has_value();
}

std::optional<std::function<void(Context&)>> StartHeartbeat(const config::Config& cfg,
                                                             const collect::Reader& reader, const Clock& clock,
                                                             std::function<void(SysTime)> checkedIn) {
  // Enrollment is checked once, here; an agent enrolled after this call gets no loop from it.
  if (!cfg.IsEnrolled()) {
    return std::nullopt;
  }
  // cfg, reader and clock are captured by reference, so they must outlive every run of the
  // returned loop.
  return [&cfg, &reader, &clock, checkedIn = std::move(checkedIn)](Context& ctx) {
    // Each check-in is a pass of its own: its posts share connections, which
    // close when it ends.
    const auto checkIn = [&] {
      // The session ends with the lambda call, so each check-in's connections close before the
      // wait that follows it.
      https::Session pass;
      if (Heartbeat(ctx, cfg, reader, clock, &pass) && checkedIn) {
        checkedIn(clock.now());
      }
    };
    // The first check-in runs before the period is read, and the period is read only once, so
    // later edits to HeartbeatSeconds do not change a running loop.
    checkIn();
    const auto period = checkinPeriod(*cfg.view());
    auto due = clock.steady() + period;
    while (!ctx.cancelled()) {
      const auto now = clock.steady();
      // When `due` has already passed there is no wait; a true result from waitFor ends the loop.
      if (due > now && clock.waitFor(ctx, due - now)) {
        return;
      }
      if (ctx.cancelled()) {
        return;
      }
      checkIn();
      // Periods that passed during a long check-in make one check-in at
      // once, not a burst.
      const auto after = clock.steady();
      // With a 300 s period, `due` 1000 and a check-in ending at 1700, `due` moves to 1300 and
      // then to 1600. Since 1600 has passed, one check-in runs at once, and the next is due at
      // 1900.
      due += period;
      while (due + period <= after) {
        due += period;
      }
    }
  };
}

// ---- Uploads and reports -------------------------------------------------------------

Result<void> UploadConnections(const Context& ctx, const config::Config& cfg,
                               const collect::ConnectionsSnapshot& snapshot, https::Session* session) {
  const auto subscriber = enrolledSection(cfg);
  if (!subscriber) {
    return {};
  }
  // The encoded snapshot's "connections" and "summary" members are moved into the body rather than
  // copied.
  json::Record encoded = collect::Encode(snapshot);
  return postJSON(ctx, subscriber->ApiBaseURL + "/api/bwk/agents/connections",
                  {
                      {"agentGuid", subscriber->AgentGUID},
                      {"generatedAt", snapshot.GeneratedAt},
                      {"connections", std::move(encoded["connections"])},
                      {"summary", std::move(encoded["summary"])},
                  },
                  {}, {.session = session});
}

Result<void> UploadProcesses(const Context& ctx, const config::Config& cfg,
                             const collect::ProcessesResponse& processes, https::Session* session) {
  const auto subscriber = enrolledSection(cfg);
  if (!subscriber) {
    return {};
  }
  // An explicit array, so an empty process list is sent as [] and not as null.
  json::Record list = json::Record::array();
  for (const auto& sample : processes.Processes) {
    list.push_back(collect::Encode(sample));
  }
  return postJSON(ctx, subscriber->ApiBaseURL + "/api/bwk/agents/processes",
                  {
                      {"agentGuid", subscriber->AgentGUID},
                      {"generatedAt", processes.GeneratedAt},
                      {"netMonitored", processes.NetMonitored},
                      {"netSource", processes.NetSource},
                      {"processes", std::move(list)},
                  },
                  {}, {.session = session});
}

Result<void> UploadMetrics(const Context& ctx, const config::Config& cfg, const std::string& ts,
                           std::int64_t procCount, double cpuPercent, double memPercent, double netBps,
                           const Clock& clock, https::Session* session) {
  const auto subscriber = enrolledSection(cfg);
  if (!subscriber) {
    return {};
  }
  // When `ts` is not RFC 3339 the clock's current time gives the hour, but "ts" is still sent
  // exactly as it was received.
  const auto at = parseRFC3339(ts);
  const std::time_t seconds = unixSeconds(at ? *at : clock.now());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return postJSON(ctx, subscriber->ApiBaseURL + "/api/bwk/agents/metrics",
                  {
                      {"agentGuid", subscriber->AgentGUID},
                      {"ts", ts},
                      {"hourOfDay", local.tm_hour},
                      {"cpuPercent", cpuPercent},
                      {"memPercent", memPercent},
                      {"netBps", netBps},
                      {"procCount", procCount},
                  },
                  {}, {.session = session});
}

void SyncConnectionTags(const Context& ctx, const config::Config& cfg, const std::string& remoteHost,
                        const std::optional<std::vector<std::string>>& tags) {
  // An empty host returns before the configuration is even read.
  if (remoteHost.empty()) {
    return;
  }
  const auto subscriber = enrolledSection(cfg);
  if (!subscriber) {
    return;
  }
  auto posted = postJSON(ctx, subscriber->ApiBaseURL + "/api/bwk/agents/connection-tags",
                         {
                             {"agentGuid", subscriber->AgentGUID},
                             {"remoteHost", remoteHost},
                             {"tags", tags ? json::list(*tags) : json::Record(nullptr)},
                             {"country", geo::Country(remoteHost)},
                         });
  // The failure is only logged; callers get no result back.
  if (!posted) {
    applog::error("connection-tags sync failed for {}: {}", remoteHost, posted.error());
  }
}

namespace {

// Both report kinds go to the same endpoint and differ only in the key (`idKey`) that carries the
// identifier.
void reportResult(const Context& ctx, const config::Config& cfg, const char* idKey, const std::string& id, bool ok,
                  const std::string& message, https::Session* session) {
  const auto subscriber = enrolledSection(cfg);
  if (!subscriber) {
    return;
  }
  ignore(postJSON(ctx, subscriber->ApiBaseURL + "/api/bwk/agents/process-action-result",
                  {
                      {"agentGuid", subscriber->AgentGUID},
                      {idKey, id},
                      {"ok", ok},
                      {"message", message},
                  },
                  {}, {.session = session}),
         "action result report");
}

}  // namespace

void ReportActionResult(const Context& ctx, const config::Config& cfg, const std::string& id, bool ok,
                        const std::string& message, https::Session* session) {
  reportResult(ctx, cfg, "id", id, ok, message, session);
}

void ReportSignedResult(const Context& ctx, const config::Config& cfg, const std::string& directiveId, bool ok,
                        const std::string& message, https::Session* session) {
  reportResult(ctx, cfg, "directiveId", directiveId, ok, message, session);
}

std::string queryEscape(std::string_view text) {
  // Letters, digits and "-_.~" pass through unchanged, a space becomes '+', and every other byte
  // becomes %XX in upper-case hex. For example, "a b/é" gives "a+b%2F%C3%A9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The comparisons use the unsigned byte, so bytes from 0x80 up, such as those of multi-byte
    // UTF-8, are always percent-escaped.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble comes first and then the low one: '/' (0x2F) gives '2' and 'F'.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace bw::subscriber
