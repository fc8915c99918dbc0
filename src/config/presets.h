#pragma once
// The built-in profiles for typical machines, carried inside the executable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile.h"
#include "core/json.h"

namespace bw::config {

struct PresetInfo {
  std::string Name;
  std::string Label;
  std::string Description;
};

// The catalogue, sorted by name.
std::vector<PresetInfo> Presets();

// The preset's profile, or nothing for a name not in the catalogue (or a
// carried file that is missing or undecodable).
std::optional<Profile> Preset(std::string_view name);

// {"presets": [{"name", "label", "description"}, ...]}, sorted by name.
json::Record EncodePresets();

// The carried document "presets/<name>.json", or nothing.
std::optional<std::string_view> presetFile(std::string_view name);

}  // namespace bw::config
