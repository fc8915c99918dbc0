/*
 * Builds the canonical byte string a directive signature covers, and maps refusals to their fixed
 * words. Texts go out as a big-endian 4-byte length and the bytes, integers as an 8-byte length
 * item and the value, and args and the target identity as SHA-256 digest items, so equal fields
 * give equal bytes.
 */
#include "command/directive.h"

#include <limits>

#include "crypto/crypto.h"

namespace bw::command {
namespace {

constexpr std::string_view kDomainTag = "BWKv1\n";
// Largest text a 4-byte length prefix can state; fitsCanonicalForm compares against it.
constexpr std::uint64_t kMaxItemLength = std::numeric_limits<std::uint32_t>::max();

// Four big-endian bytes: 300 becomes 00 00 01 2C.
void putLength(std::string& out, std::uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
}

void putText(std::string& out, std::string_view text) {
  // The length is exact only for texts up to kMaxItemLength bytes, the case fitsCanonicalForm
  // tests.
  putLength(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Every integer takes 12 bytes: the value 1 becomes 00 00 00 08, seven zero bytes, then 01.
void putUnsigned(std::string& out, std::uint64_t value) {
  putLength(out, 8);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Two's complement: the same bits as the unsigned value.
void putSigned(std::string& out, std::int64_t value) { putUnsigned(out, static_cast<std::uint64_t>(value)); }

// Writes the digest's length and then its bytes.
void putDigest(std::string& out, std::string_view data) {
  // SHA-256 fails only when OpenSSL cannot run at all; a zero digest then
  // makes the signature check fail rather than pass.
  const crypto::Digest digest = crypto::sha256(data).value_or(crypto::Digest{});
  putLength(out, static_cast<std::uint32_t>(digest.size()));
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

// A value outside the enum falls through to the bad-envelope word below.
std::string_view word(Refusal refusal) {
  switch (refusal) {
    case Refusal::Unsigned: return "COMMAND_UNSIGNED";
    case Refusal::WrongTarget: return "COMMAND_WRONG_TARGET";
    case Refusal::BadSig: return "COMMAND_BAD_SIG";
    case Refusal::BadEnvelope: return "COMMAND_BAD_ENVELOPE";
    case Refusal::Expired: return "COMMAND_EXPIRED";
    case Refusal::KeyUnchained: return "COMMAND_KEY_UNCHAINED";
    case Refusal::NoAnchor: return "COMMAND_NO_ANCHOR";
    case Refusal::StaleEpoch: return "COMMAND_STALE_EPOCH";
    case Refusal::CounterReplay: return "COMMAND_COUNTER_REPLAY";
    case Refusal::TargetMismatch: return "COMMAND_TARGET_MISMATCH";
    case Refusal::FloorProtected: return "COMMAND_FLOOR_PROTECTED";
    case Refusal::CircuitOpen: return "RESPONSE_CIRCUIT_OPEN";
  }
  return "COMMAND_BAD_ENVELOPE";
}

std::string canonicalTargetIdentity(const TargetIdentity& identity) {
  std::string out;
  out.reserve(2 * 12 + 8 + identity.ImageSha256.size() + identity.Name.size());
  putSigned(out, identity.PID);
  putSigned(out, identity.StartTimeUnixMs);
  putText(out, identity.ImageSha256);
  putText(out, identity.Name);
  return out;
}

bool fitsCanonicalForm(const SignedDirective& d) {
  // Args and Sig are not listed: args enters only as a digest and the signature is not among the
  // signed bytes.
  for (const std::string* text : {&d.DirectiveID, &d.TargetAgentGUID, &d.Nonce, &d.IssuedAt, &d.Expiry, &d.Action,
                                  &d.Target.ImageSha256, &d.Target.Name}) {
    if (text->size() > kMaxItemLength) {
      return false;
    }
  }
  return true;
}

std::string CanonicalBytes(const SignedDirective& d) {
  std::string out;
  out.reserve(kDomainTag.size() + 6 * 4 + 2 * 12 + 2 * 36 + d.DirectiveID.size() + d.TargetAgentGUID.size() +
              d.Nonce.size() + d.IssuedAt.size() + d.Expiry.size() + d.Action.size());
  out.append(kDomainTag);
  putText(out, d.DirectiveID);
  putText(out, d.TargetAgentGUID);
  putSigned(out, d.EnrollEpoch);
  putUnsigned(out, d.Counter);
  putText(out, d.Nonce);
  putText(out, d.IssuedAt);
  putText(out, d.Expiry);
  putText(out, d.Action);
  // Whatever their size, args and the target identity each add one fixed-size digest item.
  putDigest(out, d.Args);
  putDigest(out, canonicalTargetIdentity(d.Target));
  return out;
}

}  // namespace bw::command
