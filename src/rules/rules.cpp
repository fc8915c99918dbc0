#include "rules/rules.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.h"
#include "geo/ip.h"

namespace bw::rules {
namespace {

void appendUtf8(std::string& out, long codePoint) {
  const auto cp = static_cast<unsigned long>(codePoint);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower case letter by letter, for any script: ASCII directly, other
// letters by the C library's Unicode tables. Bytes that are not UTF-8 stay.
std::string lower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++i;
      continue;
    }
    const auto c = decodeUtf8(text.substr(i));
    if (c.codePoint < 0 || utf8 == static_cast<locale_t>(nullptr)) {
      out.append(text.substr(i, c.length));
    } else {
      appendUtf8(out, static_cast<long>(towlower_l(static_cast<wint_t>(c.codePoint), utf8)));
    }
    i += c.length;
  }
  return out;
}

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
  const std::string hostKey = lower(trimSpace(host));
  const std::string orgKey = lower(trimSpace(org));
  // An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
  std::optional<geo::IpAddr> ip = geo::parseIp(host);
  if (ip) {
    ip = ip->unmap();
  }
  std::vector<std::string> tags;
  for (const auto& rule : rules) {
    const std::string type = lower(trimSpace(rule.MatchType));
    const std::string_view rawValue = trimSpace(rule.MatchValue);
    bool matched = false;
    if (type == "asn") {
      matched = matchesAsn(lower(rawValue), asn);
    } else if (type == "org") {
      const std::string value = lower(rawValue);
      matched = !orgKey.empty() && !value.empty() && orgKey.find(value) != std::string::npos;
    } else if (type == "cidr") {
      matched = matchesCidr(rawValue, ip);
    } else if (type == "host") {
      matched = !hostKey.empty() && hostKey == lower(rawValue);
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
