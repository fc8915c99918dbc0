// The manifest signature check against the RFC 8032 vectors served as ".sig"
// files.

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture.h"
#include "support/vectors.h"
#include "updater/internal/steps.h"

namespace bw::updater {
namespace {

using bw::testing::fromHex;

json::Map loadVectors(const std::string& name) { return bw::testing::loadVectors(BW_ED25519_VECTORS, name); }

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
