// Base64, SHA-256 and Ed25519 verification, the latter against the RFC 8032
// and Wycheproof vectors.

#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

namespace bw::crypto {
namespace {

using bw::testing::fromHex;

// Reads a named JSON vector file from the folder given by BW_ED25519_VECTORS.
json::Map loadVectors(const std::string& name) { return bw::testing::loadVectors(BW_ED25519_VECTORS, name); }

TEST(Base64Test, StandardWithPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Only the standard alphabet with exact padding decodes. Line breaks, spaces, URL-safe
  // characters, missing or extra '=', data after padding, and non-zero spare bits in a padded
  // group ("Zh==", "Zm9=") all give nullopt.
  const Case cases[] = {
      {"", ""},           {"Zg==", "f"},      {"Zm8=", "fo"},       {"Zm9v", "foo"}, {"Zm9v\r\nYmFy", std::nullopt}, {"Zh==", std::nullopt}, {"Zm9=", std::nullopt}, {"Zm9v_w==", std::nullopt},
      {"Zg=", std::nullopt}, {"Zg", std::nullopt}, {"Z===", std::nullopt}, {"Zm9v-_==", std::nullopt},
      {"Zg==Zg==", std::nullopt}, {"Zm 9v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeBase64(c.text), c.want) << c.text;
  }
  // '+' and '/' are the standard alphabet's last two values.
  EXPECT_EQ(decodeBase64("+/8="), std::string("\xfb\xff", 2));
}

TEST(Sha256Test, FileDigest) {
  bw::testing::TempDir dir;
  bw::testing::writeText(dir / "empty", "");
  bw::testing::writeText(dir / "abc", "abc");
  // The well-known SHA-256 digests of empty input and of "abc", in lowercase hex.
  EXPECT_EQ(sha256File(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256File(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file gives an empty result.
  EXPECT_FALSE(sha256File(dir / "missing"));
}

TEST(Ed25519Test, Rfc8032Vectors) {
  const auto doc = loadVectors("rfc8032_section7.1_ed25519.json");
  ASSERT_EQ(doc["vectors"].size(), 5u);
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto key = fromHex(v["public_key"]);
    const auto message = fromHex(v["message"]);
    auto signature = fromHex(v["signature"]);
    EXPECT_TRUE(verifyEd25519(key, message, signature));
    // Flipping one bit of the signature must make verification fail, so each vector checks both
    // acceptance and rejection.
    signature[10] = static_cast<char>(signature[10] ^ 1);
    EXPECT_FALSE(verifyEd25519(key, message, signature));
  }
}

TEST(Ed25519Test, WycheproofVectors) {
  const auto doc = loadVectors("ed25519_test.json");
  int count = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto key = fromHex(group["publicKey"]["pk"]);
    for (const auto& t : group["tests"]) {
      // Only a result of "valid" expects acceptance; every other result expects rejection.
      const bool valid = t["result"] == "valid";
      EXPECT_EQ(verifyEd25519(key, fromHex(t["msg"]), fromHex(t["sig"])), valid)
          << "tcId " << t["tcId"] << ": " << t["comment"];
      ++count;
    }
  }
  // The count shows every test case in the file was run.
  EXPECT_EQ(count, 151);
}

TEST(Base64Test, EncodeRoundTrips) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("f"), "Zg==");
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(encodeBase64("foo"), "Zm9v");
  EXPECT_EQ(encodeBase64(std::string("\xfb\xff", 2)), "+/8=");
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  // Prefixes of lengths 0, 37 and 74 leave remainders 0, 1 and 2 modulo 3, so every padding length
  // is round-tripped.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(decodeBase64(encodeBase64(all.substr(0, n))), all.substr(0, n)) << n;
  }
}

TEST(Sha256Test, Buffer) {
  // sha256 returns 32 raw bytes, hexed here to match the file digest above.
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(sha256("abc")->data()), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomTest, SystemSourceFillsAndDiffers) {
  const auto a = systemRandom().bytes(32);
  const auto b = systemRandom().bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two separate draws of 32 bytes must differ.
  EXPECT_NE(a, b);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    const auto v = systemRandom().below(10);
    EXPECT_LT(v, 10u);
    seen.insert(v);
  }
  // More than five distinct values in 100 draws shows below() output varies.
  EXPECT_GT(seen.size(), 5u);
}

}  // namespace
}  // namespace bw::crypto
