#pragma once
// The agent's cryptography over OpenSSL: SHA-256, standard Base64, plain
// Ed25519 verification and the cryptographic random source.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/random.h"

struct evp_pkey_st;

namespace bw::crypto {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of `data`.
[[nodiscard]] Result<Digest> sha256(std::string_view data);
// SHA-256 of the file's content as 64 lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> sha256File(const std::filesystem::path& path);
// Lower-case hexadecimal text of `bytes`.
[[nodiscard]] std::string hex(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet "+/") with "=" padding.
[[nodiscard]] std::string encodeBase64(std::string_view bytes);
// Strict standard Base64: length a multiple of 4, padding only at the end,
// no other characters (no line breaks, no URL alphabet), and the unused bits
// of the last character zero. Empty when the text is not valid.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

// Plain Ed25519 (RFC 8032: no pre-hashing, no context) of `message` under the
// 32-byte `publicKey`. False for a key or signature of the wrong length, a
// key OpenSSL refuses, or a signature that does not verify.
[[nodiscard]] bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// An Ed25519 public key set up once for many verifications: `verify` is
// verifyEd25519 without the per-call key set-up. Copies share the key; use
// one from one thread at a time.
class Ed25519PublicKey {
 public:
  // None for a key that is not 32 bytes or that OpenSSL refuses.
  [[nodiscard]] static std::optional<Ed25519PublicKey> make(std::string_view publicKey);
  [[nodiscard]] bool verify(std::string_view message, std::string_view signature) const;
  [[nodiscard]] const std::string& raw() const { return raw_; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string raw_;
};

// The operating system's cryptographic random source (OpenSSL's RAND_bytes).
Random& systemRandom();

}  // namespace bw::crypto
