#pragma once
#include <filesystem>
#include <string>

namespace bw::collect {

// A checked-in fixture tree under tests/collect/fixtures.
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(BW_COLLECT_FIXTURES) / name;
}

}  // namespace bw::collect
