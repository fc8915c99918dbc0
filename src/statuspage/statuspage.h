#pragma once
// The built-in status page served at "/": one self-contained HTML document
// (markup, style and script) carried inside the executable. It talks only to
// its own origin through the local API.

#include <string_view>

namespace bw::statuspage {

// The page, served as "text/html; charset=utf-8".
std::string_view statusPageHtml();

}  // namespace bw::statuspage
