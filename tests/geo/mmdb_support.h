#pragma once
// Helpers shared by the geo tests: loading database files and showing
// decoded values the way mmdblookup prints them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geo/mmdb.h"

namespace bw::geo::testing {

// The MaxMind DB test corpus and the databases built for the agent.
std::filesystem::path corpusDir();
std::filesystem::path builtCountryPath();
std::filesystem::path builtAsnPath();
// The CSV lists the built databases were made from.
std::vector<std::filesystem::path> countrySources();
std::vector<std::filesystem::path> asnSources();

std::vector<std::uint8_t> loadBytes(const std::filesystem::path& path);

// "value <type>" as mmdblookup prints a scalar.
std::string describe(const Value& value);
// The value as JSON (maps, arrays, numbers, text, booleans).
nlohmann::json toJson(const Value& value);

}  // namespace bw::geo::testing
