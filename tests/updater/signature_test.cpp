// The manifest signature check against the RFC 8032 vectors served as ".sig"
// files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "fixture.h"
#include "updater/internal/steps.h"

namespace bw::updater {
namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

json::Map loadVectors(const std::string& name) {
  std::ifstream in(std::string(BW_ED25519_VECTORS) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed) << name;
  return parsed ? *parsed : json::Map();
}

// The signature check of a downloaded file, with the RFC vectors served as
// ".sig" files.
using SignedFileTest = bw::testing::ReleaseTest;

TEST_F(SignedFileTest, VerifyManifestSigWithRfcVectors) {
  const auto doc = loadVectors("rfc8032_section7.1_ed25519.json");
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto key = bw::testing::base64(fromHex(v["public_key"]));
    const auto message = fromHex(v["message"]);
    serveDownload("latest.json.sig", bw::testing::base64(fromHex(v["signature"])) + "\n");
    EXPECT_TRUE(verifyManifestSigWith(ctx, key, server.base(), "latest.json", message, client()));
    auto forged = verifyManifestSigWith(ctx, key, server.base(), "latest.json", message + "x", client());
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message(), "update manifest latest.json failed signature verification");
  }
  EXPECT_TRUE(verifyManifestSigWith(ctx, "", "https://127.0.0.1:9", "latest.json", "anything", client()));
}

}  // namespace
}  // namespace bw::updater
