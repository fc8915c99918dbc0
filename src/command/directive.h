#pragma once
// Records of the signed-directive path shared by the guard, the ledger and
// the directive loop: the directive as the fleet delivers it, its canonical
// byte string (what "sig" signs), the key hand-over from the anchor, and the
// fixed refusal words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bw::command {

// The outcome of one directive, as recorded in the ledger and reported to
// the fleet ("ok", "action", "message").
struct Result {
  bool OK = false;
  std::string Action;
  std::string Message;
  friend bool operator==(const Result&, const Result&) = default;
};

// The process a directive aims at.
struct TargetIdentity {
  std::int64_t PID = 0;              // "pid"
  std::int64_t StartTimeUnixMs = 0;  // "startTimeUnixMs": creation time of the live process
  std::string ImageSha256;           // "imageSha256": covered by the signature only
  std::string Name;                  // "name": covered by the signature; handed to the process action
  friend bool operator==(const TargetIdentity&, const TargetIdentity&) = default;
};

// One directive as delivered by the fleet.
struct SignedDirective {
  std::string DirectiveID;      // "directiveId": fleet-unique, the ledger key
  std::string TargetAgentGUID;  // "targetAgentGuid": compared byte for byte
  std::int64_t EnrollEpoch = 0;  // "enrollEpoch"
  std::uint64_t Counter = 0;     // "counter": strictly increasing within an epoch
  std::string Nonce;            // "nonce": signed, not otherwise examined
  std::string IssuedAt;         // "issuedAt": signed, not parsed
  std::string Expiry;           // "expiry": RFC 3339 with a zone
  std::string Action;           // "action"
  std::string Args;             // "args": the value's exact bytes as received; empty when absent
  TargetIdentity Target;        // "targetIdentity"
  std::string Sig;              // "sig": Ed25519 over CanonicalBytes, padded standard Base64
  friend bool operator==(const SignedDirective&, const SignedDirective&) = default;
};

// A hand-over from the anchor to a new signing key.
struct KeyRotation {
  std::string NewPubKey;  // "newPubKey": standard Base64 of 32 bytes
  std::string IssuedAt;   // "issuedAt": signed, not parsed
  std::string Sig;        // "sig": Ed25519 by the anchor, standard Base64 of 64 bytes
};

// The refusal words of the signed-command path. The word itself is what is
// recorded, logged and reported to the fleet.
enum class Refusal {
  Unsigned,
  WrongTarget,
  BadSig,
  BadEnvelope,
  Expired,
  KeyUnchained,
  NoAnchor,
  StaleEpoch,
  CounterReplay,
  TargetMismatch,
  FloorProtected,
  CircuitOpen,
};

// "COMMAND_UNSIGNED", ..., "RESPONSE_CIRCUIT_OPEN".
std::string_view word(Refusal refusal);

// The byte string "sig" signs: the domain tag "BWKv1\n", then every field as
// a length-prefixed item (big-endian 4-byte lengths, 8-byte integers) in a
// fixed order, with the SHA-256 of the raw "args" bytes and of the canonical
// target identity in place of those two values.
std::string CanonicalBytes(const SignedDirective& directive);
// The canonical bytes of a target identity (pid, start time, image hash,
// name); only CanonicalBytes hashes them.
std::string canonicalTargetIdentity(const TargetIdentity& identity);
// Whether every text of the directive fits a 4-byte length prefix; a
// directive that does not cannot have been signed.
bool fitsCanonicalForm(const SignedDirective& directive);

// Largest JSON text of one directive the decoder takes.
inline constexpr std::size_t kMaxDirectiveBytes = 256 * 1024;

// Decodes one directive from its JSON object text as the fleet sent it.
// Strict: every member present must have its JSON type ("enrollEpoch" a
// whole number within signed 64 bits, "counter" one within unsigned 64 bits,
// neither written with a fraction or an exponent), null counts as absent, a
// member named twice is refused, unknown members are ignored. Missing members
// stay empty or 0 so that the guard refuses them with the proper word.
// "args" keeps the exact bytes of its value.
[[nodiscard]] bw::Result<SignedDirective> DecodeSignedDirective(std::string_view objectText);

// The raw JSON texts of the elements of the array `arrayText`, or of the
// member `key` of the object `objectText` (none when absent), for taking
// directives out of a larger document without re-encoding them. Both expect
// text that is valid JSON.
[[nodiscard]] bw::Result<std::vector<std::string_view>> rawElements(std::string_view arrayText);
[[nodiscard]] bw::Result<std::optional<std::string_view>> rawMember(std::string_view objectText, std::string_view key);

}  // namespace bw::command
