#include "geo/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace bw::geo {

IpAddr IpAddr::unmap() const {
  if (v4) {
    return *this;
  }
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) {
    return *this;
  }
  IpAddr out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  // The longest IPv6 text, with an embedded IPv4 part, has 45 characters.
  char buffer[46];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddr out;
  out.v4 = text.find(':') == std::string_view::npos;
  if (inet_pton(out.v4 ? AF_INET : AF_INET6, buffer, out.bytes.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

bool IpPrefix::contains(const IpAddr& ip) const {
  if (ip.v4 != addr.v4 || bits > ip.bitLength()) {
    return false;
  }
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
