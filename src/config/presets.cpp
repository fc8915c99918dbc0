/*
 * Offers a fixed catalogue of built-in profiles and turns one, by name, into a Profile by taking
 * its carried JSON text, parsing it and decoding it. Preset accepts a name only when it is both in
 * kCatalogue and in presetFile's chain, so adding a preset means updating both lists and the
 * carried declarations together. Presets and EncodePresets report entries in catalogue order.
 */
#include "config/presets.h"

#include <array>

namespace bw::config {
namespace carried {
extern const std::string_view kClinicWorkstation;
extern const std::string_view kServer;
extern const std::string_view kSoloProsumer;
}  // namespace carried

namespace {

struct CatalogueEntry {
  std::string_view name;
  std::string_view label;
  std::string_view description;
};

// Sorted by name.
constexpr std::array<CatalogueEntry, 3> kCatalogue{{
    {"clinic-workstation", "Clinic workstation",
     "Print spooler, Windows Update and time sync \u2014 what a front-desk / exam-room PC needs."},
    {"server", "Server",
     "File sharing, time sync, Windows Update and a database service \u2014 for an always-on server."},
    {"solo-prosumer", "Solo / prosumer",
     "Windows Defender, Windows Update and the print spooler \u2014 sensible defaults for a personal machine."},
}};

// Linear scan with exact, case-sensitive comparison; there are only three entries.
bool inCatalogue(std::string_view name) {
  for (const auto& entry : kCatalogue) {
    if (entry.name == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Names match exactly, and an unknown name gives nullopt. A name handled here but absent from
// kCatalogue is still refused by Preset.
std::optional<std::string_view> presetFile(std::string_view name) {
  if (name == "clinic-workstation") {
    return carried::kClinicWorkstation;
  }
  if (name == "server") {
    return carried::kServer;
  }
  if (name == "solo-prosumer") {
    return carried::kSoloProsumer;
  }
  return std::nullopt;
}

std::vector<PresetInfo> Presets() {
  std::vector<PresetInfo> out;
  out.reserve(kCatalogue.size());
  for (const auto& entry : kCatalogue) {
    out.push_back({std::string(entry.name), std::string(entry.label), std::string(entry.description)});
  }
  return out;
}

std::optional<Profile> Preset(std::string_view name) {
  // The catalogue is checked before the file lookup, so both places must list the name.
  if (!inCatalogue(name)) {
    return std::nullopt;
  }
  const auto file = presetFile(name);
  if (!file) {
    return std::nullopt;
  }
  const auto document = json::parse(*file);
  if (!document) {
    return std::nullopt;
  }
  auto profile = DecodeProfile(*document);
  if (!profile) {
    return std::nullopt;
  }
  // A carried document without schemaVersion decodes to 0, since missing keys stay zero. Raising
  // it here means every returned preset reports version 1 or more; a negative value is raised too.
  if (profile->SchemaVersion < 1) {
    profile->SchemaVersion = 1;
  }
  return std::move(*profile);
}

// The list is wrapped in an object under "presets"; an empty catalogue would give an empty array.
json::Record EncodePresets() {
  json::Record list = json::Record::array();
  for (const auto& preset : Presets()) {
    json::Record entry = json::Record::object();
    entry["name"] = preset.Name;
    entry["label"] = preset.Label;
    entry["description"] = preset.Description;
    list.push_back(std::move(entry));
  }
  json::Record out = json::Record::object();
  out["presets"] = std::move(list);
  return out;
}

}  // namespace bw::config
