// The pending-directive document as the fleet serves it: decoded whole, its
// health-watch list parsed, and every signed action put through the
// signed-command checks. Each action is also taken out of the document's
// text and decoded by the command path's own wire decoder. Every decoded
// action's canonical bytes are computed and verified against the test
// anchor (RFC 8032 section 7.1, test 1), with the action's own target agent
// as this agent, so that the signature check itself is reached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "command/directive.h"
#include "command/verify.h"
#include "core/clock.h"
#include "core/json_body.h"
#include "crypto/crypto.h"
#include "server/directive_loop.h"
#include "subscriber/subscriber.h"

namespace {

const std::string& anchor() {
  static const std::string key = *bw::crypto::decodeBase64("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  return key;
}

// 2026-01-01T00:00:00Z.
const bw::SysTime kNow{std::chrono::seconds(1'767'225'600)};

void check(const bw::command::SignedDirective& directive) {
  using namespace bw::command;
  if (fitsCanonicalForm(directive)) {
    (void)CanonicalBytes(directive);
  }
  (void)Verify(anchor(), directive.TargetAgentGUID, kNow, directive);
  (void)parseExpiry(directive.Expiry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto document = bw::subscriber::DecodeConnectionsDirective(body)) {
    (void)bw::subscriber::ParsedHealthConfig(*document);
    for (const auto& action : document->SignedActions) {
      check(bw::server::toSignedDirective(action));
    }
  }

  const std::string_view text = bw::json::firstValue(body);
  if (!bw::json::parse(text)) {
    return 0;  // the raw readers expect valid JSON
  }
  auto list = bw::command::rawMember(text, "signedActions");
  if (!list || !*list) {
    return 0;
  }
  auto elements = bw::command::rawElements(**list);
  if (!elements) {
    return 0;
  }
  for (const auto element : *elements) {
    if (auto directive = bw::command::DecodeSignedDirective(element)) {
      check(*directive);
    }
  }
  return 0;
}
