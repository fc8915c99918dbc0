#pragma once
// Small facts about binary IP addresses shared by the reader and the IP
// databases.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace bw {

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries; none
// for any other IPv6 address.
std::optional<std::array<std::uint8_t, 4>> mappedIPv4(std::span<const std::uint8_t, 16> ipv6);

}  // namespace bw
