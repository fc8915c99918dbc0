#pragma once
// The web dashboard: a single-page application bundled and compressed at
// build time and carried inside the executable. Each asset is kept twice, as
// built and gzip-compressed, so that nothing is compressed while serving.

#include <span>
#include <string_view>

namespace bw::dashboard {

struct Asset {
  std::string_view name;  // "" for the page itself, else e.g. "assets/index-1a2b3c4d.js"
  std::string_view contentType;
  std::string_view body;
  std::string_view gzip;
  // Named by its content hash: a browser may keep it for good.
  bool immutable = false;
};

// Every asset of this build; empty when the agent was built without the
// dashboard.
std::span<const Asset> assets();

// The asset under `name`, or null.
const Asset* find(std::string_view name);

// True when an "Accept-Encoding" value accepts gzip: a "gzip" (or "*")
// coding whose quality is not zero.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace bw::dashboard
