/*
 * Checks signed directives and decides which public key to trust. Verify runs the structural tests
 * first (a signature is present, the directive is addressed to this agent, the signature decodes,
 * the expiry parses and has not passed), and only then builds the canonical bytes and checks the
 * Ed25519 signature. TrustedKey returns the anchor unless a key rotation is present; in that case
 * the rotation must be signed by the anchor over a tagged, length-prefixed message before its new
 * key is used. parseExpiry turns an RFC 3339 timestamp into seconds and nanoseconds since the Unix
 * epoch, which are compared with the clock.
 */
#include "command/verify.h"

#include <algorithm>
#include <chrono>

#include "core/build_info.h"
#include "crypto/crypto.h"

namespace bw::command {
namespace {

constexpr std::string_view kRotationTag = "BWKKROT\n";

// Writes a 4-byte big-endian length and then the text; e.g. "abc" becomes 00 00 00 03 followed by
// abc, so the boundary between two fields cannot shift.
void putText(std::string& out, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  out.append(text);
}

// Reads exactly count ASCII digits starting at at into out; it fails when the text is too short or
// any character is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Instant> parseExpiry(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first 19 characters must follow the fixed layout YYYY-MM-DDTHH:MM:SS, and the minimum of
  // 20 leaves room for at least a zone designator.
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects a day past the month's end, e.g. day 30 in February, and a leap second of 60
  // is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    const std::size_t start = ++pos;
    // RFC 3339 puts no limit on the fraction's digits: those past the
    // ninth are read and dropped (truncated, not rounded).
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
      }
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
    // Scales a short fraction up to nanoseconds; e.g. ".5" reads as 5 and becomes 500000000.
    for (std::size_t width = pos - start; width < 9; ++width) {
      nanos *= 10;
    }
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int offsetHours = 0, offsetMinutes = 0;
    if (!digits(text, pos + 1, 2, offsetHours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so "+02:00" moves the instant two hours earlier in UTC.
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  // Whole seconds in 64 bits cover every four-digit year.
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // e.g. 00:00:10+00:01 on a day gives days*86400 + 10 - 60 seconds.
  return Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

Instant instantOf(SysTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Flooring keeps the fractional part non-negative for times before the epoch.
  return Instant{seconds.time_since_epoch().count(), static_cast<std::int32_t>((time - seconds).count())};
}

std::optional<std::string> decodeSignature(std::string_view sig) {
  auto decoded = crypto::decodeBase64(sig);
  // A signature that decodes to any length other than kSignatureBytes is refused in the same way
  // as one that does not decode.
  if (!decoded || decoded->size() != kSignatureBytes) {
    return std::nullopt;
  }
  return decoded;
}

bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // The trusted key rarely changes: each thread keeps the last one set up.
  thread_local std::optional<crypto::Ed25519PublicKey> last;
  // The key is rebuilt only when the raw bytes differ; a key that fails to load leaves last empty,
  // so the next call tries again.
  if (!last || last->raw() != publicKey) {
    last = crypto::Ed25519PublicKey::make(publicKey);
    if (!last) {
      return false;
    }
  }
  return last->verify(message, signature);
}

Verdict Verify(std::string_view publicKey, std::string_view selfGUID, SysTime now, const SignedDirective& directive) {
  if (directive.Sig.empty()) {
    return std::unexpected(Refusal::Unsigned);
  }
  if (directive.TargetAgentGUID != selfGUID) {
    return std::unexpected(Refusal::WrongTarget);
  }
  const auto signature = decodeSignature(directive.Sig);
  if (!signature) {
    return std::unexpected(Refusal::BadSig);
  }
  const auto expiry = parseExpiry(directive.Expiry);
  if (!expiry) {
    return std::unexpected(Refusal::BadEnvelope);
  }
  // The strict comparison accepts a directive at its exact expiry instant.
  if (instantOf(now) > *expiry) {
    return std::unexpected(Refusal::Expired);
  }
  // fitsCanonicalForm is tested first, so a directive whose fields cannot be encoded canonically
  // is refused as a bad signature before any key is used.
  if (!fitsCanonicalForm(directive) ||
      !verifySignature(publicKey, CanonicalBytes(directive), *signature)) {
    return std::unexpected(Refusal::BadSig);
  }
  return {};
}

std::expected<std::string, Refusal> anchorFromText(std::string_view text) {
  auto key = crypto::decodeBase64(text);
  if (!key || key->size() != kKeyBytes) {
    return std::unexpected(Refusal::KeyUnchained);
  }
  if (std::all_of(key->begin(), key->end(), [](char c) { return c == 0; })) {
    return std::unexpected(Refusal::NoAnchor);
  }
  return std::move(*key);
}

std::expected<std::string, Refusal> AnchorPubKey() { return anchorFromText(build::kCommandAnchor); }

std::string rotationMessage(const KeyRotation& rotation) {
  std::string out(kRotationTag);
  putText(out, rotation.NewPubKey);
  putText(out, rotation.IssuedAt);
  return out;
}

std::expected<std::string, Refusal> TrustedKey(std::string_view anchor, const std::optional<KeyRotation>& rotation) {
  // A rotation whose new key is empty counts as none, and the anchor is trusted.
  if (!rotation || rotation->NewPubKey.empty()) {
    return std::string(anchor);
  }
  const auto signature = crypto::decodeBase64(rotation->Sig);
  // Both field lengths must fit the 32-bit prefixes that putText writes.
  if (!signature || signature->size() != kSignatureBytes ||
      rotation->NewPubKey.size() > std::numeric_limits<std::uint32_t>::max() ||
      rotation->IssuedAt.size() > std::numeric_limits<std::uint32_t>::max() ||
      !verifySignature(anchor, rotationMessage(*rotation), *signature)) {
    return std::unexpected(Refusal::KeyUnchained);
  }
  // The new key is decoded only after the anchor's signature over its text has passed.
  auto key = crypto::decodeBase64(rotation->NewPubKey);
  if (!key || key->size() != kKeyBytes) {
    return std::unexpected(Refusal::KeyUnchained);
  }
  return std::move(*key);
}

}  // namespace bw::command
