/*
 * Parses IPv4 and IPv6 text into the 16-byte IpAddr, with IPv4 in the first four bytes, and tests
 * whether an address falls in a prefix. parseIp picks the family by whether a colon appears.
 * parse6 hands an embedded dotted tail to parse4, and parsePrefix builds on parseIp.
 */
#include "geo/ip.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/netaddr.h"
#include "core/text.h"

namespace bw::geo {

IpAddr IpAddr::unmap() const {
  if (v4) {
    return *this;
  }
  // When mappedIPv4 yields carried bytes, they become a new IPv4 address. Otherwise the address
  // comes back as it is.
  const auto carried = mappedIPv4(bytes);
  if (!carried) {
    return *this;
  }
  IpAddr out;
  out.v4 = true;
  std::copy(carried->begin(), carried->end(), out.bytes.begin());
  return out;
}

namespace {

// Four decimal parts of 0 to 255 separated by dots; a part has no leading
// zero unless it is "0".
bool parse4(std::string_view text, std::uint8_t* out) {
  int parts = 0;
  int value = 0;
  int digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // A digit after a leading 0 in the same part is refused, so 01 and 00 fail while 0 passes.
      if (digits > 0 && value == 0) {
        return false;
      }
      value = value * 10 + (c - '0');
      if (value > 255) {
        return false;
      }
      // Parts are counted on their first digit, so a fifth part fails as soon as it starts.
      if (digits++ == 0 && ++parts > 4) {
        return false;
      }
    } else if (c == '.' && digits > 0) {
      // A dot after the fourth part is refused. A dot with no digits before it, as in 1..2, falls
      // to the last branch instead.
      if (parts == 4) {
        return false;
      }
      out[parts - 1] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // Catches fewer than four parts and a trailing dot, which leaves no digits in the last part.
  if (parts < 4 || digits == 0) {
    return false;
  }
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

// Up to eight groups of one to four hex digits separated by colons, at most
// one "::" standing for one or more zero groups, and optionally a dotted
// IPv4 address in place of the last two groups.
bool parse6(std::string_view text, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  std::size_t i = 0;
  if (text.empty()) {
    return false;
  }
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') {
      return false;
    }
    // A leading :: starts at the second colon, which then marks the gap at byte 0. A single
    // leading colon fails.
    i = 1;
  }
  int filled = 0;   // bytes written
  int gap = -1;     // where "::" stands, in bytes
  std::size_t group = i;
  int value = 0;
  int digits = 0;
  while (i < text.size()) {
    const char c = text[i++];
    const int digit = hexDigit(c);
    if (digit >= 0) {
      if (digits == 4) {
        return false;
      }
      value = (value << 4) | digit;
      ++digits;
      continue;
    }
    if (c == ':') {
      group = i;
      if (digits == 0) {
        if (gap >= 0) {
          return false;
        }
        // The gap is remembered as the byte count so far. Later groups are packed after it and
        // moved to the end once parsing is done.
        gap = filled;
        continue;
      }
      // A colon that ends the text after a group, as in 1:, is refused. 1:: passes, because its
      // second colon opens the gap.
      if (i == text.size() || filled + 2 > 16) {
        return false;
      }
      bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
      bytes[filled++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    // The dotted tail is parsed again by parse4 from the start of the current group, which drops
    // the hex value read so far. It must fit in four bytes, and it ends parsing.
    if (c == '.' && filled + 4 <= 16 && parse4(text.substr(group), bytes + filled)) {
      filled += 4;
      digits = 0;
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (filled + 2 > 16) {
      return false;
    }
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value);
  }
  if (gap >= 0) {
    if (filled == 16) {
      return false;  // "::" must stand for at least one group
    }
    // Groups after the gap move to the end and the gap is zeroed. For 1::2, bytes 0 1 0 2 with gap
    // 2 become 0 1, twelve zeros, then 0 2.
    const int tail = filled - gap;
    std::memmove(bytes + 16 - tail, bytes + gap, tail);
    std::memset(bytes + gap, 0, 16 - tail - gap);
    filled = 16;
  }
  if (filled != 16) {
    return false;
  }
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

std::optional<IpAddr> parseIp(std::string_view text) {
  IpAddr out;
  out.v4 = text.find(':') == std::string_view::npos;
  if (!(out.v4 ? parse4(text, out.bytes.data()) : parse6(text, out.bytes.data()))) {
    return std::nullopt;
  }
  return out;
}

bool IpPrefix::contains(const IpAddr& ip) const {
  if (ip.v4 != addr.v4 || bits > ip.bitLength()) {
    return false;
  }
  // With bits = 20, two whole bytes are compared, then the top 4 bits of the third byte under mask
  // 0xf0.
  const int whole = bits / 8;
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), whole) != 0) {
    return false;
  }
  const int rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (addr.bytes[whole] & mask);
}

std::optional<IpPrefix> parsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto addr = parseIp(text.substr(0, slash));
  const auto length = text.substr(slash + 1);
  // Plain decimal digits, without a sign or a leading zero.
  if (!addr || length.empty() || length.size() > 3 || (length.size() > 1 && length[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (ec != std::errc() || end != length.data() + length.size() || bits < 0 || bits > addr->bitLength()) {
    return std::nullopt;
  }
  return IpPrefix{*addr, bits};
}

}  // namespace bw::geo
