// Which proxy the environment names for a request, read the way curl reads
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY.

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "https/https.h"

namespace bw::https {
namespace {

// The port of a proxy whose value names none, and also of one whose port is given but empty, as in
// "host:".
constexpr int kDefaultProxyPort = 1080;

// The lower-case variable wins when both are set. An empty lower-case value falls through to the
// upper-case one, since `env` reports an unset variable as empty.
std::string lookup(const std::function<std::string(const char*)>& env, const char* upper, const char* lower) {
  std::string value = env(lower);
  return value.empty() ? env(upper) : value;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the first 4) and its family.
struct Address {
  // AF_INET or AF_INET6 once parsed; 0 in a default-made value.
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// IPv4 is tried first. inet_pton needs a NUL-terminated string, hence the copy. Host names and
// IPv6 text still in brackets give nothing.
std::optional<Address> parseAddress(std::string_view text) {
  const std::string copy(text);
  Address out;
  if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// "10.0.0.0/8" or "fd00::/8" contains `address`; a plain address must be
// equal.
bool addressMatches(std::string_view entry, const Address& address) {
  // This stays -1 until a prefix length is read. Without a slash it becomes the full width below,
  // so a plain entry must match every bit.
  int bits = -1;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto digits = entry.substr(slash + 1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
      return false;
    }
    entry = entry.substr(0, slash);
  }
  const auto network = parseAddress(entry);
  // An IPv4 entry never matches an IPv6 host, and the reverse.
  if (!network || network->family != address.family) {
    return false;
  }
  const int width = address.family == AF_INET ? 32 : 128;
  if (bits < 0) {
    bits = width;
  }
  // A length past the family's width, as /33 for IPv4, is no range.
  if (bits > width) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((network->bytes[static_cast<std::size_t>(i / 8)] & mask) !=
        (address.bytes[static_cast<std::size_t>(i / 8)] & mask)) {
      return false;
    }
  }
  return true;
}

bool bypassed(std::string_view noProxy, std::string_view host) {
  // Parsed once. When the host is an address, only address and range entries are tried and name
  // entries are skipped.
  const auto address = parseAddress(host);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    // Commas, blanks and tabs all separate entries; a run of them gives empty entries, which are
    // skipped.
    const auto end = rest.find_first_of(", \t");
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (address) {
      std::string_view bare = entry;
      // An IPv6 entry may be written in brackets, as "[::1]".
      if (bare.starts_with('[') && bare.ends_with(']')) {
        bare = bare.substr(1, bare.size() - 2);
      }
      if (addressMatches(bare, *address)) {
        return true;
      }
      continue;
    }
    // A leading and a trailing dot are dropped, so ".example.com" and "example.com." both act as
    // "example.com". An entry left empty by this is skipped.
    if (entry.starts_with('.')) {
      entry.remove_prefix(1);
    }
    if (entry.ends_with('.')) {
      entry.remove_suffix(1);
    }
    if (entry.empty()) {
      continue;
    }
    if (equalFoldAscii(host, entry)) {
      return true;
    }
    // A suffix must start at a label boundary: "example.com" covers "api.example.com" but not
    // "badexample.com", where the character before the suffix is no dot.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalFoldAscii(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// Turns each "%" followed by two hex digits into one byte; any other "%" is kept as it stands.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<Proxy> parseProxy(std::string_view value) {
  const auto failure = [value](std::string_view why) { return failf("proxy {}: {}", quote(value), why); };
  std::string_view rest = value;
  // A value without "://" counts as http. Any other scheme, compared without case, is an error.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (!equalFoldAscii(rest.substr(0, scheme), "http")) {
      return failure("unsupported scheme");
    }
    rest.remove_prefix(scheme + 3);
  }
  // A path, query or fragment after the authority is ignored.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  // The last "@" ends the credentials, so a password may itself contain "@". The first ":" splits
  // user from password, so a colon in the user name has to be percent-encoded.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const auto credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    proxy.user = percentDecode(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      proxy.password = percentDecode(credentials.substr(colon + 1));
    }
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed IPv6 host keeps its colons. The brackets are left out of proxy.host, and only
  // ":port" may follow them.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return failure("bad host");
    }
    proxy.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) {
      port = rest.substr(1);
    } else if (!rest.empty()) {
      return failure("bad host");
    }
  } else {
    // Otherwise the first colon starts the port, so "host:8080" gives port 8080.
    const auto colon = rest.find(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
    }
  }
  if (proxy.host.empty()) {
    return failure("no host");
  }
  proxy.port = kDefaultProxyPort;
  if (!port.empty()) {
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), proxy.port);
    // Digits only, from 1 to 65535. A sign, trailing text or a number too large for int fails.
    if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() || proxy.port < 1 ||
        proxy.port > 65535) {
      return failure("bad port");
    }
  }
  return proxy;
}

}  // namespace

Result<std::optional<Proxy>> proxyFor(std::string_view scheme, std::string_view host,
                                      const std::function<std::string(const char*)>& env) {
  const std::string value =
      // Only the lower-case http_proxy counts: a CGI program sees a request's
      // "Proxy:" header as HTTP_PROXY.
      scheme == "https" ? lookup(env, "HTTPS_PROXY", "https_proxy") : env("http_proxy");
  if (value.empty()) {
    return std::optional<Proxy>();
  }
  // A bypassed host gets no proxy before the proxy value is parsed, so a malformed proxy setting
  // is no error for it.
  if (bypassed(lookup(env, "NO_PROXY", "no_proxy"), host)) {
    return std::optional<Proxy>();
  }
  auto proxy = parseProxy(value);
  if (!proxy) {
    return std::unexpected(proxy.error());
  }
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace bw::https
