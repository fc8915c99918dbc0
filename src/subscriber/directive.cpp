// The pending-directive document: its strict decoding, its fetch and the
// health-watch list it may carry.

#include <limits>
#include <map>

#include "applog/applog.h"
#include "core/json_body.h"
#include "subscriber/internal/rawjson.h"
#include "subscriber/subscriber.h"

namespace bw::subscriber {
namespace {

void decodeTagUpdate(json::Decoder& in, ConnectionsTagUpdate& out) {
  in.field("remoteHost", out.RemoteHost).field("tags", out.Tags);
}

void decodeProcessAction(json::Decoder& in, ProcessActionDirective& out) {
  in.field("id", out.ID).field("pid", out.PID).field("action", out.Action).field("name", out.Name);
}

void decodeTarget(json::Decoder& in, SignedActionTarget& out) {
  in.field("pid", out.PID)
      .field("startTimeUnixMs", out.StartTimeUnixMs)
      .field("imageSha256", out.ImageSha256)
      .field("name", out.Name);
}

// "counter": a whole number from 0 to 2^64-1.
Result<void> decodeCounter(const json::Map& action, std::uint64_t& out) {
  // A missing or null "counter" leaves `out` unchanged. A non-negative number is taken whether it
  // was parsed as unsigned or as signed. A negative integer such as -1, or a fraction such as 1.5,
  // falls through to the error.
  const auto found = action.find("counter");
  if (found == action.end() || found->is_null()) {
    return {};
  }
  if (found->is_number_unsigned()) {
    out = found->get<std::uint64_t>();
    return {};
  }
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(found->get<std::int64_t>());
    return {};
  }
  return fail("json: cannot decode " + std::string(json::typeName(*found)) +
              " into signedActions.counter (want unsigned integer)");
}

// The signed actions, each with the exact bytes of its "args".
Result<void> decodeSignedActions(const json::Map& document, std::string_view rawList,
                                 std::vector<SignedAction>& out) {
  const auto found = document.find("signedActions");
  // An absent key leaves `out` as it was. An explicit null empties it.
  if (found == document.end()) {
    return {};
  }
  if (found->is_null()) {
    out.clear();
    return {};
  }
  if (!found->is_array()) {
    return fail("json: cannot decode " + std::string(json::typeName(*found)) +
                " into ConnectionsDirective.signedActions (want array)");
  }
  // The parsed array gives the values and the raw scan gives each element's exact text. They are
  // paired by position, so the two must agree on the element count, or the whole list is refused.
  auto rawItems = internal::rawElements(rawList);
  if (!rawItems || rawItems->size() != found->size()) {
    return fail("json: signedActions: cannot find the elements' text");
  }
  std::vector<SignedAction> actions;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const json::Map& element = (*found)[i];
    SignedAction action;
    json::Decoder in(element, "signedActions");
    std::optional<SignedActionTarget> target;
    in.field("directiveId", action.DirectiveID)
        .field("targetAgentGuid", action.TargetAgentGUID)
        .field("enrollEpoch", action.EnrollEpoch)
        .field("nonce", action.Nonce)
        .field("issuedAt", action.IssuedAt)
        .field("expiry", action.Expiry)
        .field("action", action.Action)
        .section("targetIdentity", target, decodeTarget)
        .field("sig", action.Sig);
    if (in.error()) {
      return std::unexpected(*in.error());
    }
    if (auto counter = decodeCounter(element, action.Counter); !counter) {
      return counter;
    }
    if (target) {
      action.TargetIdentity = *target;
    }
    // "args" is kept as the exact bytes of the body rather than re-encoded, so whitespace and key
    // order survive. Without "args", Args stays as constructed.
    auto members = internal::rawMembers((*rawItems)[i]);
    if (!members) {
      return std::unexpected(members.error());
    }
    if (const auto args = members->find("args"); args != members->end()) {
      action.Args = std::string(args->second);
    }
    actions.push_back(std::move(action));
  }
  out = std::move(actions);
  return {};
}

}  // namespace

Result<ConnectionsDirective> DecodeConnectionsDirective(std::string_view body) {
  // Only the first JSON value of the body is parsed. `text` must stay that same slice, because the
  // raw member scan below has to see the bytes the parser saw.
  const std::string_view text = json::firstValue(body);
  auto document = json::parse(text);
  if (!document) {
    return std::unexpected(document.error());
  }
  ConnectionsDirective out;
  // Every key is optional: a document of null is an empty one.
  json::Decoder in(*document, "ConnectionsDirective", json::Decoder::Null::Empty);
  in.field("refreshConnections", out.RefreshConnections)
      .field("uploadIntervalSec", out.UploadIntervalSec)
      .field("checkIntervalSec", out.CheckIntervalSec)
      .objects("tagUpdates", out.TagUpdates, decodeTagUpdate)
      .objects("processActions", out.ProcessActions, decodeProcessAction)
      .objects("rules", out.Rules, rules::DecodeRule)
      .field("updateRequested", out.UpdateRequested);
  if (in.error()) {
    return std::unexpected(*in.error());
  }
  // The exact bytes of "signedActions" and "healthConfig" (a document of
  // null has none).
  std::map<std::string, std::string_view> members;
  // The raw scan runs only for an object. For a null document `members` stays empty, every raw()
  // lookup yields an empty view, and HealthConfig ends up empty.
  if (document->is_object()) {
    auto scanned = internal::rawMembers(text);
    if (!scanned) {
      return std::unexpected(scanned.error());
    }
    members = std::move(*scanned);
  }
  const auto raw = [&members](const char* key) {
    const auto found = members.find(key);
    return found == members.end() ? std::string_view() : found->second;
  };
  if (auto signedActions = decodeSignedActions(*document, raw("signedActions"), out.SignedActions); !signedActions) {
    return std::unexpected(signedActions.error());
  }
  // The health list is kept as raw text here. It is parsed only on request by ParsedHealthConfig,
  // so a bad health list never fails the directive.
  out.HealthConfig = std::string(raw("healthConfig"));
  return out;
}

Result<std::optional<ConnectionsDirective>> FetchConnectionsDirective(const Context& ctx,
                                                                      const config::Config& cfg,
                                                                      https::Session* session) {
  const auto record = cfg.view();
  // An agent that is not enrolled makes no request and gets an empty optional, not an error.
  if (!config::IsEnrolled(*record)) {
    return std::optional<ConnectionsDirective>();
  }
  const config::Subscriber& subscriber = *record->Subscriber;
  auto answer = fleetClient().get(
      ctx, subscriber.ApiBaseURL + "/api/bwk/agents/connections/pending?agentGuid=" + queryEscape(subscriber.AgentGUID),
      session);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // From 300 on, get() does not read the body, so only the status can be reported.
  if (answer->status >= 300) {
    return failf("connections-pending HTTP {}", answer->status);
  }
  auto directive = DecodeConnectionsDirective(answer->body);
  if (!directive) {
    return std::unexpected(directive.error());
  }
  return std::optional<ConnectionsDirective>(std::move(*directive));
}

ParsedHealth ParsedHealthConfig(const ConnectionsDirective& directive) {
  // An empty or literal null health config yields a default ParsedHealth with `present` unset.
  if (directive.HealthConfig.empty() || directive.HealthConfig == "null") {
    return {};
  }
  ParsedHealth out;
  auto value = json::parse(directive.HealthConfig);
  if (value) {
    json::Decoder in(*value, "HealthConfigDirective");
    in.objects("watchedServices", out.config.WatchedServices, config::DecodeWatchSvc)
        .objects("watchedTasks", out.config.WatchedTasks, config::DecodeWatchTask)
        .field("healthPollSeconds", out.config.PollSeconds);
    // A field error is folded into `value` so that a parse failure and a decode failure share the
    // single logging path below.
    if (in.error()) {
      value = std::unexpected(*in.error());
    }
  }
  // A malformed health list is logged and dropped as a whole. `present` stays unset, and nothing
  // partly decoded into `out` is returned.
  if (!value) {
    applog::error("subscriber: ignoring malformed fleet health config: {}", value.error());
    return {};
  }
  out.present = true;
  return out;
}

}  // namespace bw::subscriber
