/*
 * Checks the rule matcher, which turns a peer's host, organisation name and AS number into a list
 * of tags. A table of one-rule cases fixes how each match type parses, trims and compares its
 * value. Further tests check how tags from several matching rules are ordered and de-duplicated,
 * the six built-in organisation rules, how stored rules are placed after them, and the JSON form
 * of a rule.
 */
#include "rules/rules.h"

#include <gtest/gtest.h>

namespace bw::rules {
namespace {

using Tags = std::vector<std::string>;

// These are the three peer inputs that Match takes besides the rules. An asn of 0 marks an unknown
// number, and no rule value matches it.
struct Peer {
  const char* host;
  const char* org;
  std::uint32_t asn;
};

// Each case runs as a list holding only its own rule. A match must give exactly {"t"} and a miss
// must give no tags.
TEST(MatchTest, EachMatchType) {
  struct Case {
    const char* name;
    Rule rule;
    Peer peer;
    bool matches;
  };
  const Peer google{"142.250.1.1", "Google LLC", 15169};
  // For asn, an AS prefix in any case and trailing blanks are allowed, but a blank after AS, a
  // sign, junk or a bare AS is not. The value 4294982465 minus 2^32 is 15169, so that case catches
  // a parse that wraps into 32 bits. For org, matching is a trimmed substring test that ignores
  // case, also for non-ASCII letters, and an empty or blank value never matches. For cidr, an
  // IPv4-mapped IPv6 peer counts as IPv4. The host must be a bare address. Host rules trim both
  // sides and still match across letter case.
  for (const Case& tc : std::initializer_list<Case>{
           {"asn with AS prefix", {"asn", "AS15169", {"t"}}, google, true},
           {"asn lower case with blank", {"asn", "as15169 ", {"t"}}, google, true},
           {"asn plain number", {"asn", "15169", {"t"}}, google, true},
           {"asn type trimmed and any case", {" ASN ", "15169", {"t"}}, google, true},
           {"asn other number", {"asn", "15170", {"t"}}, google, false},
           {"asn AS alone", {"asn", "AS", {"t"}}, google, false},
           {"asn trailing junk", {"asn", "15169x", {"t"}}, google, false},
           {"asn blank after AS", {"asn", "AS 15169", {"t"}}, google, false},
           {"asn signed", {"asn", "+15169", {"t"}}, google, false},
           {"asn beyond 32 bits", {"asn", "4294982465", {"t"}}, {"1.1.1.1", "", 15169}, false},
           {"asn unknown peer", {"asn", "AS0", {"t"}}, {"1.1.1.1", "", 0}, false},
           {"asn zero never", {"asn", "0", {"t"}}, {"1.1.1.1", "", 0}, false},
           {"org substring any case", {"org", "google", {"t"}}, google, true},
           {"org trimmed value", {"org", "  GOOGLE ", {"t"}}, google, true},
           {"org empty value", {"org", "", {"t"}}, google, false},
           {"org blank value", {"org", "   ", {"t"}}, google, false},
           {"org empty peer org", {"org", "google", {"t"}}, {"1.1.1.1", "", 1}, false},
           {"org non-ASCII letters", {"org", "ТЕЛЕКОМ", {"t"}}, {"1.1.1.1", "ООО Телеком", 1}, true},
           {"cidr contains", {"cidr", "10.0.0.0/8", {"t"}}, {"10.20.30.40", "", 0}, true},
           {"cidr other family", {"cidr", "10.0.0.0/8", {"t"}}, {"fd00::1", "", 0}, false},
           {"cidr mapped IPv4 peer", {"cidr", "10.0.0.0/8", {"t"}}, {"::ffff:10.1.2.3", "", 0}, true},
           {"cidr IPv6", {"cidr", " 2001:DB8::/32 ", {"t"}}, {"2001:db8::5", "", 0}, true},
           {"cidr invalid value", {"cidr", "10.0.0.0/40", {"t"}}, {"10.20.30.40", "", 0}, false},
           {"cidr peer not an address", {"cidr", "0.0.0.0/0", {"t"}}, {"example.com", "", 0}, false},
           {"cidr peer with blanks", {"cidr", "0.0.0.0/0", {"t"}}, {" 10.1.1.1", "", 0}, false},
           {"host exact", {"host", "203.0.113.7", {"t"}}, {"203.0.113.7", "", 0}, true},
           {"host trimmed both sides", {"host", " 2001:DB8::7 ", {"t"}}, {" 2001:db8::7\t", "", 0}, true},
           {"host other", {"host", "203.0.113.7", {"t"}}, {"203.0.113.70", "", 0}, false},
           {"host empty peer", {"host", "", {"t"}}, {"", "", 0}, false},
           {"unknown type", {"domain", "google", {"t"}}, google, false},
       }) {
    const std::vector<Rule> rules{tc.rule};
    EXPECT_EQ(Match(rules, tc.peer.host, tc.peer.org, tc.peer.asn), tc.matches ? Tags{"t"} : Tags{}) << tc.name;
  }
}

// Tags come out in first-seen order. The trace is: web, cdn; then cdn repeats and "" is dropped,
// adding edge; the host rule misses; then Web is new while web repeats. Repeats are compared with
// case, so both Web and web remain.
TEST(MatchTest, TagsInFirstAddedOrderWithoutEmptiesOrRepeats) {
  const std::vector<Rule> rules{{"org", "google", {"web", "cdn"}},
                                {"asn", "AS15169", {"cdn", "", "edge"}},
                                {"host", "nomatch", {"never"}},
                                {"org", "LLC", {"Web", "web"}}};
  EXPECT_EQ(Match(rules, "142.250.1.1", "Google LLC", 15169), (Tags{"web", "cdn", "edge", "Web"}));
  // An empty rule list gives no tags, even for a peer the built-ins would tag.
  EXPECT_EQ(Match({}, "142.250.1.1", "Google LLC", 15169), Tags{});
}

// Every built-in rule is an org rule whose value is a display name. Org matching ignores case, so
// "MICROSOFT-CORP-..." hits "Microsoft". The Amazon rule's tag is "aws", not the name.
TEST(BuiltinRulesTest, TheSixOrganisationRulesInOrder) {
  const auto& rules = BuiltinRules();
  ASSERT_EQ(rules.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected{{"Microsoft", "microsoft"}, {"Google", "google"},
                                                                  {"Amazon", "aws"},          {"Cloudflare", "cloudflare"},
                                                                  {"Akamai", "akamai"},       {"Apple", "apple"}};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].MatchType, "org");
    EXPECT_EQ(rules[i].MatchValue, expected[i].first);
    EXPECT_EQ(rules[i].Tags, Tags{expected[i].second});
  }
  EXPECT_EQ(Match(rules, "1.1.1.1", "MICROSOFT-CORP-MSN-AS-BLOCK", 8075), Tags{"microsoft"});
  EXPECT_EQ(Match(rules, "1.1.1.1", "Amazon.com, Inc.", 16509), Tags{"aws"});
  EXPECT_EQ(Match(rules, "1.1.1.1", "Example Hosting", 64500), Tags{});
}

TEST(SnapshotRulesTest, BuiltinsFirstThenStoredRules) {
  // With nothing stored, the snapshot is exactly the built-in list.
  EXPECT_EQ(SnapshotRules({}), BuiltinRules());
  const std::vector<Rule> stored{{"org", "amazon", {"cloud", "aws"}}, {"cidr", "10.0.0.0/8", {"lan"}}};
  // Stored rules are appended unchanged after the six built-ins, at indices 6 and 7.
  const auto rules = SnapshotRules(stored);
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules[6], stored[0]);
  EXPECT_EQ(rules[7], stored[1]);
  // The built-in tag comes first; the fleet rule's repeat of it adds nothing.
  EXPECT_EQ(Match(rules, "52.1.2.3", "Amazon.com, Inc.", 16509), (Tags{"aws", "cloud"}));
}

TEST(RuleJsonTest, RoundTripsWithTheFleetKeys) {
  const Rule rule{"cidr", "10.0.0.0/8", {"lan", "office"}};
  // The compact output fixes the key names, their order and an empty tag list written as [].
  EXPECT_EQ(json::compact(EncodeRule(rule)), R"({"matchType":"cidr","matchValue":"10.0.0.0/8","tags":["lan","office"]})");
  EXPECT_EQ(json::compact(EncodeRule(Rule{"org", "x", {}})), R"({"matchType":"org","matchValue":"x","tags":[]})");
  auto parsed = json::parse(R"({"matchType":"cidr","matchValue":"10.0.0.0/8","tags":["lan","office"]})");
  ASSERT_TRUE(parsed.has_value());
  Rule decoded;
  // The decoder is given a label, "rule", along with the parsed value. DecodeRule fills the rule
  // passed to it in place.
  json::Decoder in(*parsed, "rule");
  DecodeRule(in, decoded);
  EXPECT_EQ(decoded, rule);
}

}  // namespace
}  // namespace bw::rules
