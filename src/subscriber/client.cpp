/*
 * Sends the agent's requests to the fleet over HTTPS with bounded reply sizes. postJSON serialises
 * a key/value body to compact JSON and streams the reply through a callback. That callback keeps
 * at most kErrorBodyBytes of an error body, or the success body up to kMaxReplyBytes, and then
 * hands the parsed JSON to the caller's decoder. get collects a GET body under the same limit. The
 * two shared clients differ only in timeout, and the free postJSON goes through the default one.
 */
#include "subscriber/client.h"

#include <fmt/format.h>

#include "core/json_body.h"
#include "core/text.h"
#include "https/https.h"

namespace bw::subscriber {
namespace {

// Every request cancels through ctx, uses the environment's proxy settings and treats the URL as
// already escaped. session and repeatable come from the call.
https::Options options(const Context& ctx, std::chrono::milliseconds timeout, const Call& call) {
  https::Options out;
  out.timeout = timeout;
  out.cancel = &ctx;
  out.environmentProxy = true;
  out.escapedUrl = true;
  out.session = call.session;
  out.repeatable = call.repeatable;
  return out;
}

// "Post" / "Get", the way the HTTPS client names a method in its errors.
std::unexpected<Error> failure(std::string_view op, std::string_view url, std::string_view cause) {
  return failf("{} {}: {}", op, quote(url), cause);
}

}  // namespace

json::Record bodyRecord(const Body& body) {
  json::Record out = json::Record::object();
  for (const auto& [key, value] : body) {
    out[key] = value;
  }
  return out;
}

Result<void> FleetClient::postJSON(const Context& ctx, std::string_view url, const Body& body,
                                   const ReplyDecoder& decode, const Call& call) const {
  const std::string payload = json::compact(bodyRecord(body));
  std::string kept;
  bool tooLarge = false;
  std::uint64_t seen = 0;
  int answered = 0;
  const auto status = https::stream(
      "POST", url, {{"Content-Type", "application/json"}}, payload, options(ctx, timeout_, call),
      [&](int code, std::string_view piece) {
        answered = code;
        if (code >= 300) {
          // Keeps only the first kErrorBodyBytes of an error body for the message; returning false
          // once that prefix is full stops the read.
          kept.append(piece.substr(0, kErrorBodyBytes - kept.size()));
          return kept.size() < kErrorBodyBytes;
        }
        seen += piece.size();
        if (seen > kMaxReplyBytes) {
          // An oversize reply counts as an error only when a decoder needs the body. With no
          // decoder, the cut-off is just an early stop.
          tooLarge = decode != nullptr;
          return false;  // a discarded answer is done here
        }
        if (decode) {
          kept.append(piece);
        }
        return true;
      });
  if (!status) {
    // The fleet took the request; the rest of an answer nobody reads does
    // not matter.
    if (!decode && answered >= 200 && answered < 300) {
      return {};
    }
    return std::unexpected(status.error());
  }
  // An error status is checked before the size flag, and its message carries the kept prefix of
  // the body.
  if (*status >= 300) {
    return failf("HTTP {}: {}", *status, kept);
  }
  if (tooLarge) {
    return failure("Post", url, fmt::format("answer larger than {} bytes", kMaxReplyBytes));
  }
  if (!decode) {
    return {};
  }
  // Reached only with a decoder and a complete body within the limit.
  auto value = json::parseBody(kept);
  if (!value) {
    return std::unexpected(value.error());
  }
  return decode(*value);
}

Result<Answer> FleetClient::get(const Context& ctx, std::string_view url, https::Session* session) const {
  Answer answer;
  bool tooLarge = false;
  const https::Options getOptions = options(ctx, timeout_, {.session = session});
  const auto status = https::stream("GET", url, {}, {}, getOptions, [&](int code, std::string_view piece) {
        if (code >= 300) {
          return false;  // the body of a refusal is not read
        }
        // The check happens before appending, so the body never grows past kMaxReplyBytes.
        if (answer.body.size() + piece.size() > kMaxReplyBytes) {
          tooLarge = true;
          return false;
        }
        answer.body.append(piece);
        return true;
      });
  if (!status) {
    return std::unexpected(status.error());
  }
  answer.status = *status;
  // A refusal comes back as an answer carrying its status and an empty body rather than as an
  // error, so callers must check answer.status.
  if (answer.status >= 300) {
    answer.body.clear();
    return answer;
  }
  if (tooLarge) {
    return failure("Get", url, fmt::format("answer larger than {} bytes", kMaxReplyBytes));
  }
  return answer;
}

// A function-local static is built once on first use, with thread-safe initialisation guaranteed
// since C++11, and is shared by all callers.
const FleetClient& fleetClient() {
  static const FleetClient client(kFleetTimeout);
  return client;
}

const FleetClient& stopEventClient() {
  static const FleetClient client(kStopEventTimeout);
  return client;
}

Result<void> postJSON(const Context& ctx, std::string_view url, const Body& body, const ReplyDecoder& decode,
                      const Call& call) {
  return fleetClient().postJSON(ctx, url, body, decode, call);
}

}  // namespace bw::subscriber
