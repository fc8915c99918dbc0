#pragma once
// The agent's cryptography over OpenSSL: SHA-256, standard Base64, plain
// Ed25519 verification and the cryptographic random source.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/random.h"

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

// The operating system's cryptographic random source (OpenSSL's RAND_bytes).
Random& systemRandom();

}  // namespace bw::crypto
