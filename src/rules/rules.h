#pragma once
// Categorisation rules: tags derived from a remote peer's address, the
// organisation operating it and its autonomous system number.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "geo/ip.h"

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

// A rule list read once for many peers: match types and values trimmed and
// lower-cased, AS numbers and networks parsed. `Match` answers as the free
// function does for the same rules.
class Matcher {
 public:
  explicit Matcher(std::span<const Rule> rules);

  [[nodiscard]] std::vector<std::string> Match(std::string_view host, std::string_view org, std::uint32_t asn) const;

 private:
  enum class Kind { asn, org, cidr, host };
  struct Prepared {
    Kind kind;
    std::string value;                     // org, host: lower-cased
    std::optional<std::uint32_t> asn;      // asn: the number, when the value is one
    std::optional<geo::IpPrefix> network;  // cidr: the network, when the value is one
    std::vector<std::string> tags;
  };

  std::vector<Prepared> rules_;
};

}  // namespace bw::rules
