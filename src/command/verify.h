#pragma once
// The envelope-and-signature check of a signed directive, the trust anchor
// fixed at build time and the optional one-step key hand-over from it. All
// pure functions of their inputs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/directive.h"
#include "core/timefmt.h"

namespace bw::command {

// Success, or the refusal word that decides.
using Verdict = std::expected<void, Refusal>;

// Size of an Ed25519 public key and signature.
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// Checks, in order, the first failure deciding: "sig" present, the target
// agent, "sig" as 64 bytes of standard Base64, "expiry" as RFC 3339 with a
// zone, not expired at `now` (still valid at the expiry instant itself), and
// the Ed25519 signature over CanonicalBytes under the 32-byte `publicKey`.
Verdict Verify(std::string_view publicKey, std::string_view selfGUID, SysTime now, const SignedDirective& directive);

// The anchor built into the executable (BW_COMMAND_ANCHOR).
std::expected<std::string, Refusal> AnchorPubKey();
// The anchor from its 44-character standard Base64 text: not 32 bytes of
// Base64 -> COMMAND_KEY_UNCHAINED; 32 zero bytes (no anchor pinned) ->
// COMMAND_NO_ANCHOR.
std::expected<std::string, Refusal> anchorFromText(std::string_view text);

// The key directives are verified with: the anchor without a rotation (or
// with one whose "newPubKey" is empty), else the rotation's new key once its
// signature by the anchor checks out; COMMAND_KEY_UNCHAINED otherwise. Only
// the anchor itself can hand over.
std::expected<std::string, Refusal> TrustedKey(std::string_view anchor, const std::optional<KeyRotation>& rotation);

// The message a rotation's "sig" signs: "BWKKROT\n", then "newPubKey" (the
// Base64 text as received) and "issuedAt" as length-prefixed texts.
std::string rotationMessage(const KeyRotation& rotation);

// "sig" as its 64 decoded bytes; none when it is not strict standard Base64
// or not 64 bytes long.
std::optional<std::string> decodeSignature(std::string_view sig);
// Pure Ed25519 of `message` under `publicKey`.
bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature);

// "expiry" as an instant in whole seconds and nanoseconds, over the whole
// range of RFC 3339 years; none when it is not RFC 3339 with a zone.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
std::optional<Instant> parseExpiry(std::string_view text);
Instant instantOf(SysTime time);

}  // namespace bw::command
