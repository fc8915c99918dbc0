/*
 * Builds the decoders that fill the fleet's reply structures from the first JSON value of an
 * answer. postJSON calls them once per successful call. Each decoder captures its reply by
 * reference, so the reply must outlive the call. A null answer decodes as an empty one, leaving
 * every field at its default.
 */
#include "subscriber/internal/replies.h"

#include <optional>

namespace bw::subscriber::internal {

ReplyDecoder decodeInto(HeartbeatReply& reply) {
  return [&reply](const json::Map& value) -> Result<void> {
    json::Decoder in(value, "heartbeat reply", json::Decoder::Null::Empty);
    in.field("ok", reply.ok)
        .field("configVersion", reply.configVersion)
        .field("secretIssued", reply.secretIssued)
        .field("agentSecret", reply.agentSecret)
        .field("serverTime", reply.serverTime)
        .field("effectiveTier", reply.effectiveTier)
        .field("killSwitch", reply.killSwitch)
        .field("incidentCadenceSec", reply.incidentCadenceSec)
        .field("policyVersion", reply.policyVersion);
    // Any field that has the wrong type fails the whole reply.
    if (!in.ok()) {
      return std::unexpected(*in.error());
    }
    return {};
  };
}

ReplyDecoder decodeInto(EventsReply& reply) {
  return [&reply](const json::Map& value) -> Result<void> {
    json::Decoder in(value, "events reply", json::Decoder::Null::Empty);
    in.field("accepted", reply.accepted).field("duplicates", reply.duplicates);
    if (!in.ok()) {
      return std::unexpected(*in.error());
    }
    return {};
  };
}

Result<void> decodeEnrollment(const json::Map& value, config::Subscriber& out, std::string& secret) {
  // An answer of null carries no keys (and so no agent identifier).
  json::Decoder in(value, "enrollResponse", json::Decoder::Null::Empty);
  // The enrollment section goes into a temporary and is copied only when present. A missing
  // section leaves the three identity fields of `out` untouched, while CommandPubkey is decoded
  // straight into `out`.
  std::optional<config::Subscriber> enrollment;
  in.section("enrollment", enrollment, [](json::Decoder& inner, config::Subscriber& s) {
      inner.field("agentGuid", s.AgentGUID).field("companyId", s.CompanyID).field("companyName", s.CompanyName);
    })
      .field("agentSecret", secret)
      .field("commandPubkey", out.CommandPubkey);
  if (in.error()) {
    return std::unexpected(*in.error());
  }
  if (enrollment) {
    out.AgentGUID = enrollment->AgentGUID;
    out.CompanyID = enrollment->CompanyID;
    out.CompanyName = enrollment->CompanyName;
  }
  return {};
}

}  // namespace bw::subscriber::internal
