#pragma once
// The cryptography of the updater: standard Base64, SHA-256 of a file and
// plain Ed25519 verification (OpenSSL).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bw::updater {

// Decodes standard Base64 with padding; line breaks are skipped. Empty when
// the text is not valid Base64.
std::optional<std::string> decodeBase64(std::string_view text);

// SHA-256 of the file's content as 64 lower-case hexadecimal digits.
bw::Result<std::string> sha256File(const std::filesystem::path& path);

// Plain Ed25519 (RFC 8032: no pre-hashing, no context) of `message` under the
// 32-byte `publicKey`. False for a key or signature of the wrong length.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace bw::updater
