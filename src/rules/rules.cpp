/*
 * Turns a rule list into tags for one remote peer. A Matcher prepares each rule once: it trims and
 * lower-cases the match type and value and parses an AS number or a network. Its Match then checks
 * the peer's address text, organisation and AS number against the kept rules in their order. The
 * free Match builds a Matcher for a single call. SnapshotRules puts the built-in organisation
 * rules ahead of the stored ones, so their tags come first in the result.
 */
#include "rules/rules.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.h"
#include "geo/ip.h"

namespace bw::rules {
namespace {

// The number of an "asn" rule's lower-cased value: decimal, with or without
// a leading "as".
std::optional<std::uint32_t> asnOf(std::string_view value) {
  // The caller lower-cases the value, so "AS13335" arrives as "as13335" and becomes "13335". A
  // bare "as" leaves nothing and fails below.
  if (value.size() >= 2 && value.starts_with("as")) {
    value.remove_prefix(2);
  }
  std::uint32_t number = 0;
  // Decimal only, within 32 bits. A sign, inner blanks or trailing text give no number, and such a
  // rule never matches.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

json::Record EncodeRule(const Rule& rule) {
  json::Record out = json::Record::object();
  out["matchType"] = rule.MatchType;
  out["matchValue"] = rule.MatchValue;
  out["tags"] = json::list(rule.Tags);
  return out;
}

void DecodeRule(json::Decoder& in, Rule& out) {
  in.field("matchType", out.MatchType).field("matchValue", out.MatchValue).field("tags", out.Tags);
}

const std::vector<Rule>& BuiltinRules() {
  // Never destroyed: snapshots on other threads may still read it during exit.
  static const auto* rules = new std::vector<Rule>{
      {"org", "Microsoft", {"microsoft"}}, {"org", "Google", {"google"}},
      {"org", "Amazon", {"aws"}},          {"org", "Cloudflare", {"cloudflare"}},
      {"org", "Akamai", {"akamai"}},       {"org", "Apple", {"apple"}},
  };
  return *rules;
}

std::vector<Rule> SnapshotRules(std::span<const Rule> stored) {
  std::vector<Rule> out = BuiltinRules();
  // Built-ins come first, so their tags come before those of stored rules in Match's output.
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

std::vector<std::string> Match(std::span<const Rule> rules, std::string_view host, std::string_view org,
                               std::uint32_t asn) {
  // Prepares the rules again on every call; a Matcher kept for many peers does that only once.
  return Matcher(rules).Match(host, org, asn);
}

Matcher::Matcher(std::span<const Rule> rules) {
  rules_.reserve(rules.size());
  for (const auto& rule : rules) {
    const std::string type = lowerUnicode(trimSpace(rule.MatchType));
    const std::string_view rawValue = trimSpace(rule.MatchValue);
    // Starts as an asn rule with no number; the branches below set the kind for the other types.
    Prepared prepared{Kind::asn, {}, std::nullopt, std::nullopt, rule.Tags};
    if (type == "asn") {
      prepared.asn = asnOf(lowerUnicode(rawValue));
    } else if (type == "org") {
      prepared.kind = Kind::org;
      prepared.value = lowerUnicode(rawValue);
    } else if (type == "cidr") {
      prepared.kind = Kind::cidr;
      prepared.network = geo::parsePrefix(rawValue);
    } else if (type == "host") {
      prepared.kind = Kind::host;
      prepared.value = lowerUnicode(rawValue);
    } else {
      continue;  // an unknown type never matches
    }
    rules_.push_back(std::move(prepared));
  }
}

std::vector<std::string> Matcher::Match(std::string_view host, std::string_view org, std::uint32_t asn) const {
  const std::string hostKey = lowerUnicode(trimSpace(host));
  const std::string orgKey = lowerUnicode(trimSpace(org));
  // An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
  std::optional<geo::IpAddr> ip = geo::parseIp(host);
  if (ip) {
    ip = ip->unmap();
  }
  std::vector<std::string> tags;
  for (const auto& rule : rules_) {
    bool matched = false;
    switch (rule.kind) {
      case Kind::asn:
        // 0 means unknown, so even a rule for AS 0 never matches.
        matched = asn != 0 && rule.asn == asn;
        break;
      case Kind::org:
        // A substring match: the rule "google" matches the organisation "google llc". An empty
        // rule value would match every organisation, hence the check.
        matched = !orgKey.empty() && !rule.value.empty() && orgKey.find(rule.value) != std::string::npos;
        break;
      case Kind::cidr:
        // Only when the host text parses as an address, and only for a rule whose network parsed.
        matched = ip && rule.network && rule.network->contains(*ip);
        break;
      case Kind::host:
        // The whole host text must match, case aside; a host rule does not cover sub-domains.
        matched = !hostKey.empty() && hostKey == rule.value;
        break;
    }
    if (!matched) {
      continue;
    }
    for (const auto& tag : rule.tags) {
      // Keeps the first occurrence of each tag, so two rules that both give "aws" yield it once,
      // at the first rule's place.
      if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
        tags.push_back(tag);
      }
    }
  }
  return tags;
}

}  // namespace bw::rules
