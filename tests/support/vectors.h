#pragma once
// Published test vectors (RFC 8032, Wycheproof) as the tests read them:
// JSON files in the folder the test target names, hexadecimal fields.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"

namespace bw::testing {

// The bytes of a hexadecimal text.
inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The JSON document `name` in `folder`; a failed test and an empty document
// when it cannot be read.
inline json::Map loadVectors(const std::string& folder, const std::string& name) {
  std::ifstream in(folder + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed) << name;
  return parsed ? *parsed : json::Map();
}

}  // namespace bw::testing
