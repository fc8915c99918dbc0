/*
 * Recognizes an IPv4-mapped IPv6 address by its first twelve bytes (ten zeros, then two 0xff) and
 * returns the last four bytes as the IPv4 address.
 */
#include "core/netaddr.h"

#include <algorithm>

namespace bw {

std::optional<std::array<std::uint8_t, 4>> mappedIPv4(std::span<const std::uint8_t, 16> ipv6) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ipv6.begin())) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> out{};
  std::copy_n(ipv6.begin() + 12, 4, out.begin());
  return out;
}

}  // namespace bw
