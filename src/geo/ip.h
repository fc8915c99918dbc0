#pragma once
// IP addresses and networks in binary form, parsed from their usual text.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bw::geo {

// An IPv4 address (in the first four bytes) or an IPv6 address.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  [[nodiscard]] int bitLength() const { return v4 ? 32 : 128; }
  // Bit `i` counted from the most significant bit of the first byte.
  [[nodiscard]] int bit(int i) const { return (bytes[i >> 3] >> (7 - (i & 7))) & 1; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
  // carries; any other address as it is.
  [[nodiscard]] IpAddr unmap() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Dotted-quad IPv4 or IPv6 text exactly as given: no blanks, brackets or zone.
std::optional<IpAddr> parseIp(std::string_view text);

// An address with a prefix length, such as 10.0.0.0/8 or 2001:db8::/32. Bits
// beyond the prefix may be set; they are ignored.
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // True when `ip` is of the same family and its first `bits` bits equal the
  // network's.
  [[nodiscard]] bool contains(const IpAddr& ip) const;
};

// "address/length" with a decimal length of at most 32 (IPv4) or 128 (IPv6).
std::optional<IpPrefix> parsePrefix(std::string_view text);

}  // namespace bw::geo
