/*
 * Test helpers that turn a 32-byte seed into an Ed25519 key pair with OpenSSL and sign raw
 * messages, directives and key rotations with it. A KeyPair holds only strings, so sign rebuilds
 * the OpenSSL key from the stored seed on each call. signedBy and rotationTo pass the bytes from
 * CanonicalBytes and rotationMessage to sign, and store the Base64 of the 64-byte result in the
 * Sig field. anchorPair and strangerPair are built once, on first use, and shared by every caller.
 */
#pragma once
// Signing for the tests of the signed-command path: Ed25519 with a 32-byte
// secret seed (OpenSSL), hex, and directives signed the way the fleet signs
// them.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "command/directive.h"
#include "command/verify.h"
#include "crypto/crypto.h"
#include "support/test_build.h"

namespace bw::command::testing {

// Reads two characters per byte, so "0aff" gives the bytes 0x0a and 0xff. The loop needs i + 1 <
// size, so an odd trailing character is dropped and an empty string gives an empty result.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct KeyPair {
  std::string secret;  // 32-byte seed
  std::string publicKey;
};

// OpenSSL builds an Ed25519 key only from a 32-byte seed, so any other length gives a null key and
// the throw below. The public key is then read back raw into the 32-byte buffer.
inline KeyPair keyFromSeed(std::string_view seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  if (!key) {
    throw std::runtime_error("bad seed");
  }
  std::string publicKey(32, '\0');
  std::size_t length = publicKey.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length);
  return KeyPair{std::string(seed), publicKey};
}

// Raw 64-byte signature of `message`.
inline std::string sign(const KeyPair& pair, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(pair.secret.data()), pair.secret.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 signs in one pass: the digest argument to EVP_DigestSignInit stays null and the whole
  // message goes to a single EVP_DigestSign call. Any failed step throws rather than return an
  // all-zero signature.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  return signature;
}

// `directive` with "sig" set over its canonical bytes.
inline SignedDirective signedBy(const KeyPair& pair, SignedDirective directive) {
  directive.Sig = crypto::encodeBase64(sign(pair, CanonicalBytes(directive)));
  return directive;
}

inline KeyRotation rotationTo(const KeyPair& signer, const KeyPair& next, std::string issuedAt = "2026-01-01T00:00:00Z") {
  // Sig is still empty when rotationMessage reads the rotation on the next line, and is filled
  // only from its result.
  KeyRotation rotation{.NewPubKey = crypto::encodeBase64(next.publicKey), .IssuedAt = std::move(issuedAt), .Sig = {}};
  rotation.Sig = crypto::encodeBase64(sign(signer, rotationMessage(rotation)));
  return rotation;
}

// The test build's anchor: RFC 8032 section 7.1, test 1.
inline const KeyPair& anchorPair() {
  // A function-local static, so the key is derived once and every call returns the same object.
  static const KeyPair pair = keyFromSeed(fromHex(bw::testing::kTestAnchorSecretHex));
  return pair;
}
// Another key, trusted by nothing.
inline const KeyPair& strangerPair() {
  static const KeyPair pair = keyFromSeed(fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  return pair;
}

}  // namespace bw::command::testing
