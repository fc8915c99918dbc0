#pragma once
// The decoders of the fleet's answers to enrollment, heartbeat and event
// uploads: each takes the first JSON value of a successful answer's body, as
// FleetClient::postJSON hands it over.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"
#include "subscriber/client.h"

namespace bw::subscriber::internal {

struct HeartbeatReply {
  bool ok = false;
  std::int64_t configVersion = 0;
  bool secretIssued = false;
  std::string agentSecret;
  std::string serverTime;
  std::string effectiveTier;
  bool killSwitch = false;
  std::int64_t incidentCadenceSec = 0;
  std::int64_t policyVersion = 0;
};

struct EventsReply {
  std::vector<std::string> accepted;
  std::vector<std::string> duplicates;
};

// Decoders that fill `reply`, which must outlive them.
ReplyDecoder decodeInto(HeartbeatReply& reply);
ReplyDecoder decodeInto(EventsReply& reply);

// The enrollment answer: the agent identifier, company and command key into
// `out`, the issued agent secret into `secret`.
Result<void> decodeEnrollment(const json::Map& value, config::Subscriber& out, std::string& secret);

}  // namespace bw::subscriber::internal
