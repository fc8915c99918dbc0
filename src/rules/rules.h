#pragma once
// Categorisation rules: tags derived from a remote peer's address, the
// organisation operating it and its autonomous system number.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bw::rules {

// One rule, as the fleet sends it and as the history store keeps it.
struct Rule {
  std::string MatchType;   // "asn", "org", "cidr" or "host"
  std::string MatchValue;
  std::vector<std::string> Tags;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// {"matchType": ..., "matchValue": ..., "tags": [...]}
json::Record EncodeRule(const Rule& rule);
void DecodeRule(json::Decoder& in, Rule& out);

// The six organisation rules every connection snapshot applies first:
// Microsoft, Google, Amazon (tag "aws"), Cloudflare, Akamai, Apple.
const std::vector<Rule>& BuiltinRules();

// The rule list of a connection snapshot: the built-in rules followed by the
// stored rules in their stored order.
std::vector<Rule> SnapshotRules(std::span<const Rule> stored);

// The tags of every rule that matches the peer, in the order first added,
// without empty tags or repeats. `host` is the peer's address text, `org`
// its organisation, `asn` its AS number (0 when unknown).
std::vector<std::string> Match(std::span<const Rule> rules, std::string_view host, std::string_view org,
                               std::uint32_t asn);

}  // namespace bw::rules
