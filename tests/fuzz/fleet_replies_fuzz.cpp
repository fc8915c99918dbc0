// The fleet's answers to the agent's posts, as the fleet client hands them
// to their decoders (the first JSON value of the body): the enrollment
// answer, the heartbeat reply with the autonomy state it carries, and the
// events upload reply. The same bytes go to all three, and what each decodes
// is written back the way the agent keeps or shows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "core/json.h"
#include "core/json_body.h"
#include "secret/secret.h"
#include "subscriber/autonomy.h"
#include "subscriber/internal/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::subscriber;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = bw::json::parseBody(body);
  if (!value) {
    return 0;
  }

  bw::config::Subscriber subscriber;
  std::string secret;
  if (internal::decodeEnrollment(*value, subscriber, secret)) {
    (void)bw::secret::encode(secret);
    bw::config::Record record;
    record.Subscriber = subscriber;
    (void)bw::json::file(bw::config::Encode(record));
  }

  internal::HeartbeatReply heartbeat;
  if (internal::decodeInto(heartbeat)(*value)) {
    (void)bw::secret::encode(heartbeat.agentSecret);
    const AutonomyState state{heartbeat.effectiveTier, heartbeat.killSwitch, heartbeat.incidentCadenceSec,
                              heartbeat.policyVersion, std::nullopt};
    (void)bw::json::compact(EncodeAutonomy(state));
  }

  internal::EventsReply events;
  (void)internal::decodeInto(events)(*value);
  return 0;
}
