/*
 * Checks the address and prefix parsers. It tests which address text is accepted, compares the
 * parsed bytes with inet_pton on randomly damaged inputs, tests unmapping of IPv4-mapped IPv6
 * addresses, and tests prefix containment and prefix rejection. The table tests stream the input
 * text into each assertion, so a failure names its own case.
 */
#include "geo/ip.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace bw::geo {
namespace {

// The parser does no trimming and accepts no brackets, zone suffixes or host names. An IPv4-mapped
// form still parses as IPv6, with v4 false.
TEST(IpTest, ParsesAddressTextExactlyAsGiven) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {"1.2.3.4", true, true},
           {"255.255.255.255", true, true},
           {"::", true, false},
           {"2001:db8::1", true, false},
           {"::ffff:10.1.2.3", true, false},
           {"FE80::ABCD", true, false},
           {"1.2.3", false, false},
           {"1.2.3.4.5", false, false},
           {"256.1.1.1", false, false},
           {" 1.2.3.4", false, false},
           {"1.2.3.4 ", false, false},
           {"[2001:db8::1]", false, false},
           {"fe80::1%eth0", false, false},
           {"example.com", false, false},
           {"", false, false},
           {"1:2:3:4:5:6:7:8:9", false, false},
       }) {
    const auto ip = parseIp(tc.text);
    EXPECT_EQ(ip.has_value(), tc.ok) << tc.text;
    if (ip) {
      // v4 is checked only when parsing succeeds, so the v4 column of the rejected rows is never
      // read.
      EXPECT_EQ(ip->v4, tc.v4) << tc.text;
    }
  }
  // The explicit length of 12 keeps the embedded NUL and the junk in the view, so a parser that
  // stopped at the NUL would accept it. The 100-digit string checks that overlong input is
  // rejected.
  EXPECT_FALSE(parseIp(std::string_view("1.2.3.4\0junk", 12)).has_value());
  EXPECT_FALSE(parseIp(std::string(100, '1')).has_value());
}

// The parser accepts exactly what the C library's inet_pton accepts, with
// the same bytes, on valid addresses and on damaged copies of them.
TEST(IpTest, AgreesWithInetPton) {
  // The fixed seed makes the 200000 rounds produce the same inputs on every run.
  std::mt19937_64 random(3);
  // Repeating ':' and '.' makes separators likelier picks. Space, '%' and brackets bring in
  // characters that the exact-text test rejects.
  const std::string alphabet = "0123456789abcdefABCDEFx:.:.:. %[]";
  const std::vector<std::string> seeds{"1.2.3.4", "255.255.255.255", "0.0.0.0", "10.0.0.1", "::", "::1",
                                       "2001:db8::1", "fe80::1:2:3:4", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4",
                                       "1:2:3:4:5:6:1.2.3.4", "1::", "1::2:3", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"};
  int compared = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    // Each round makes zero to three edits, so about a quarter of the rounds test an unchanged
    // seed.
    const int edits = static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position ranges over 0..size inclusive, so an insert can append at the end. Erase and
      // replace skip that last position.
      const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<long>(at), c); break;
        case 1:
          if (at < text.size()) {
            text.erase(at, 1);
          }
          break;
        default:
          if (at < text.size()) {
            text[at] = c;
          }
          break;
      }
    }
    // The family given to inet_pton is chosen by the presence of ':'. Text without one is always
    // tried as IPv4.
    const bool v4 = text.find(':') == std::string::npos;
    std::uint8_t expected[16] = {};
    // expected is a zero-filled 16-byte buffer, so either family fits. Only its first 4 bytes are
    // compared for IPv4.
    const bool ok = inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), expected) == 1;
    const auto ip = parseIp(text);
    ASSERT_EQ(ip.has_value(), ok) << text;
    if (ok) {
      ASSERT_EQ(std::memcmp(ip->bytes.data(), expected, v4 ? 4 : 16), 0) << text;
      ++compared;
    }
  }
  // About 50000 rounds make no edits and so always parse. A smaller count would mean valid seeds
  // stopped matching.
  EXPECT_GT(compared, 20000);
}

// Only ::ffff:a.b.c.d turns into IPv4. The ::a.b.c.d form, plain IPv4 and other IPv6 addresses
// come back unchanged.
TEST(IpTest, UnmapsOnlyIpv4MappedAddresses) {
  EXPECT_EQ(parseIp("::ffff:10.1.2.3")->unmap(), *parseIp("10.1.2.3"));
  EXPECT_EQ(parseIp("::10.1.2.3")->unmap(), *parseIp("::10.1.2.3"));
  EXPECT_EQ(parseIp("10.1.2.3")->unmap(), *parseIp("10.1.2.3"));
  EXPECT_EQ(parseIp("2001:db8::1")->unmap(), *parseIp("2001:db8::1"));
}

TEST(IpTest, PrefixContainsAddressesOfItsOwnFamily) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool contains;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {"10.0.0.0/8", "10.20.30.40", true},
           {"10.0.0.0/8", "11.0.0.0", false},
           {"10.1.2.3/8", "10.200.0.1", true},
           {"0.0.0.0/0", "203.0.113.7", true},
           {"0.0.0.0/0", "2001:db8::1", false},
           {"10.0.0.0/8", "fd00::1", false},
           {"10.0.0.0/8", "::ffff:10.1.1.1", false},
           {"192.168.1.128/25", "192.168.1.200", true},
           {"192.168.1.128/25", "192.168.1.100", false},
           {"2001:db8::/32", "2001:db8:ffff::1", true},
           {"2001:db8::/32", "2001:db9::1", false},
           {"::/0", "::1", true},
           {"::/0", "1.2.3.4", false},
           {"203.0.113.7/32", "203.0.113.7", true},
           {"203.0.113.7/32", "203.0.113.8", false},
       }) {
    const auto prefix = parsePrefix(tc.prefix);
    ASSERT_TRUE(prefix.has_value()) << tc.prefix;
    EXPECT_EQ(prefix->contains(*parseIp(tc.ip)), tc.contains) << tc.prefix << " " << tc.ip;
  }
}

TEST(IpTest, RejectsMalformedPrefixes) {
  for (const char* text : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1",
                           "10.0.0.0/+8", "10.0.0.0/08", "10.0.0.0/8x", "/8", "10.0.0/8", " 10.0.0.0/8",
                           "10.0.0.0/8 ", "fe80::%eth0/64", "bogus"}) {
    EXPECT_FALSE(parsePrefix(text).has_value()) << text;
  }
  // Both ends of the range are accepted: /0, and /128 for IPv6.
  EXPECT_TRUE(parsePrefix("10.0.0.0/0").has_value());
  EXPECT_TRUE(parsePrefix("2001:db8::/128").has_value());
}

}  // namespace
}  // namespace bw::geo
