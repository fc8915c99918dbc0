/*
 * Supplies the geo tests with file locations fixed at build time and with two ways to render
 * decoded database values. The CSV source lists arrive as one '|'-joined string, which pathList
 * splits into paths. describe renders a single value as text with a type tag. toJson converts maps
 * and arrays recursively and falls back to describe for types that JSON cannot hold.
 */
#include "mmdb_support.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"

namespace bw::geo::testing {
namespace {

// Empty pieces are dropped, so leading, trailing or doubled '|' separators add no paths, and an
// empty string gives an empty list.
std::vector<std::filesystem::path> pathList(std::string_view joined) {
  std::vector<std::filesystem::path> out;
  for (const auto piece : split(joined, '|')) {
    if (!piece.empty()) {
      out.emplace_back(std::string(piece));
    }
  }
  return out;
}

}  // namespace

std::filesystem::path corpusDir() { return std::filesystem::path(BW_TESTDATA_DIR) / "mmdb"; }
std::filesystem::path builtCountryPath() { return BW_GEO_COUNTRY_MMDB; }
std::filesystem::path builtAsnPath() { return BW_GEO_ASN_MMDB; }
std::vector<std::filesystem::path> countrySources() { return pathList(BW_GEO_COUNTRY_CSVS); }
std::vector<std::filesystem::path> asnSources() { return pathList(BW_GEO_ASN_CSVS); }

// Reads the whole file as raw bytes with no text translation. A file that cannot be opened yields
// an empty vector, not an error.
std::vector<std::uint8_t> loadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(const Value& value) {
  switch (value.type) {
    case DataType::String: return fmt::format("\"{}\" <utf8_string>", value.bytes);
    case DataType::Double: return fmt::format("{:.6f} <double>", value.real);
    case DataType::Float: return fmt::format("{:.6f} <float>", value.real);
    case DataType::Uint16: return fmt::format("{} <uint16>", value.uint);
    case DataType::Uint32: return fmt::format("{} <uint32>", value.uint);
    case DataType::Uint64: return fmt::format("{} <uint64>", value.uint);
    // The high 64 bits print first, and each half is zero-padded to 16 uppercase hex digits. For
    // example, high 1 and low 2 give 0x00000000000000010000000000000002.
    case DataType::Uint128: return fmt::format("0x{:016X}{:016X} <uint128>", value.uintHigh, value.uint);
    case DataType::Int32: return fmt::format("{} <int32>", value.int32);
    // A boolean is held in the uint field; any nonzero value prints as true.
    case DataType::Boolean: return value.uint != 0 ? "true <boolean>" : "false <boolean>";
    case DataType::Bytes: {
      std::string hex;
      for (const unsigned char c : value.bytes) {
        // Each byte becomes two uppercase hex digits, so the bytes 0x0a 0xff give "0AFF <bytes>".
        hex += fmt::format("{:02X}", c);
      }
      return hex + " <bytes>";
    }
    case DataType::Map: return "<map>";
    case DataType::Array: return "<array>";
    // Pointer, Container and End are internal decoder types with no printable form, so they fall
    // through to "<invalid>".
    case DataType::Pointer:
    case DataType::Container:
    case DataType::End: break;
  }
  return "<invalid>";
}

nlohmann::json toJson(const Value& value) {
  switch (value.type) {
    case DataType::String: return value.bytes;
    case DataType::Double:
    case DataType::Float: return value.real;
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64: return value.uint;
    case DataType::Int32: return value.int32;
    // As in describe, any nonzero uint counts as true.
    case DataType::Boolean: return value.uint != 0;
    case DataType::Map: {
      auto out = nlohmann::json::object();
      for (const auto& [key, item] : value.map) {
        out[key] = toJson(item);
      }
      return out;
    }
    case DataType::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : value.array) {
        out.push_back(toJson(item));
      }
      return out;
    }
    // Uint128 and Bytes have no native JSON form, so they become describe's tagged text, for
    // example "0AFF <bytes>".
    case DataType::Uint128:
    case DataType::Bytes:
    case DataType::Pointer:
    case DataType::Container:
    case DataType::End: break;
  }
  return describe(value);
}

}  // namespace bw::geo::testing
