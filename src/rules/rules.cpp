#include "rules/rules.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.h"
#include "geo/ip.h"

namespace bw::rules {
namespace {

bool matchesAsn(std::string_view value, std::uint32_t asn) {
  if (asn == 0) {
    return false;
  }
  if (value.size() >= 2 && value.starts_with("as")) {
    value.remove_prefix(2);
  }
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  return !value.empty() && ec == std::errc() && end == value.data() + value.size() && number == asn;
}

bool matchesCidr(std::string_view value, const std::optional<geo::IpAddr>& ip) {
  if (!ip) {
    return false;
  }
  const auto network = geo::parsePrefix(value);
  return network && network->contains(*ip);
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
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

std::vector<std::string> Match(std::span<const Rule> rules, std::string_view host, std::string_view org,
                               std::uint32_t asn) {
  const std::string hostKey = lowerUnicode(trimSpace(host));
  const std::string orgKey = lowerUnicode(trimSpace(org));
  // An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
  std::optional<geo::IpAddr> ip = geo::parseIp(host);
  if (ip) {
    ip = ip->unmap();
  }
  std::vector<std::string> tags;
  for (const auto& rule : rules) {
    const std::string type = lowerUnicode(trimSpace(rule.MatchType));
    const std::string_view rawValue = trimSpace(rule.MatchValue);
    bool matched = false;
    if (type == "asn") {
      matched = matchesAsn(lowerUnicode(rawValue), asn);
    } else if (type == "org") {
      const std::string value = lowerUnicode(rawValue);
      matched = !orgKey.empty() && !value.empty() && orgKey.find(value) != std::string::npos;
    } else if (type == "cidr") {
      matched = matchesCidr(rawValue, ip);
    } else if (type == "host") {
      matched = !hostKey.empty() && hostKey == lowerUnicode(rawValue);
    }
    if (!matched) {
      continue;
    }
    for (const auto& tag : rule.Tags) {
      if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
        tags.push_back(tag);
      }
    }
  }
  return tags;
}

}  // namespace bw::rules
