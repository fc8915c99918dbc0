/*
 * Finds embedded dashboard assets by name and reads an HTTP Accept-Encoding value to choose
 * between an asset's plain and gzip bodies. Both parsers walk a string_view by cutting at
 * separators, without copying, and trim only blanks and tabs.
 */
#include "dashboard/dashboard.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace bw::dashboard {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  // An all-blank text gives an empty view.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The quality of one coding's parameters ("q=0.5"); 1 when none is given, 0
// when the value is malformed.
double quality(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    // Parameters other than q= are skipped; the first q= decides, so "q=0.5" gives 0.5, while "q="
    // or "q=abc" give 0.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
      continue;
    }
    const std::string_view value = param.substr(2);
    double q = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), q);
    return error == std::errc() && end == value.data() + value.size() ? q : 0;
  }
  return 1;
}

}  // namespace

const Asset* find(std::string_view name) {
  const auto all = assets();
  // A linear scan by exact name; the empty name finds the page itself, and with no assets every
  // name gives null.
  const auto it = std::find_if(all.begin(), all.end(), [name](const Asset& asset) { return asset.name == name; });
  return it == all.end() ? nullptr : &*it;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string coding = lowerAscii(trim(item.substr(0, semi)));
    // Codings are compared in lower case, so "GZIP" matches: "br, gzip;q=0" gives false, "deflate,
    // *;q=0.1" gives true, and an empty value gives false.
    if ((coding == "gzip" || coding == "*") &&
        quality(semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1)) > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace bw::dashboard
