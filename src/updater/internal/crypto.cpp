/*
 * Decodes standard Base64 by hand, hashes a file through OpenSSL's EVP digest interface, and
 * checks raw Ed25519 signatures through the same interface. OpenSSL objects are held in unique_ptr
 * with the deleters below, and the descriptor in FdCloser, so every early return frees them. The
 * functions share no state and can be called in any order.
 */
#include "updater/internal/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/files.h"

namespace bw::updater {
namespace {

// Maps one Base64 alphabet character to its 6-bit value: 'A'–'Z' give 0–25, 'a'–'z' 26–51, '0'–'9'
// 52–61, '+' 62 and '/' 63. Any other character, '=' included, gives -1; for example 'c' gives 2 +
// 26 = 28.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Built only after open succeeded, so the descriptor it closes on every return path from
// sha256File is never negative.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      compact.push_back(c);
    }
  }
  // With line breaks dropped, the text must come in whole groups of four; an empty text passes and
  // decodes to an empty string.
  if (compact.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(compact.size() / 4 * 3);
  for (std::size_t i = 0; i < compact.size(); i += 4) {
    const bool last = i + 4 == compact.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = compact[i + static_cast<std::size_t>(j)];
      // '=' counts as padding only in the last group and only at positions 2 and 3; anywhere else
      // it fails base64Value. After one pad, a later data character is rejected, so "ab=c" fails
      // and "ab==" decodes.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) {
        return std::nullopt;  // data after padding
      }
      values[j] = base64Value(c);
      if (values[j] < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values pack into 24 bits and are output high byte first. For "TWE=": 19<<18 |
    // 22<<12 | 4<<6 = 0x4D6100, and the single pad keeps only 0x4D and 0x61.
    const unsigned group = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                           (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    out.push_back(static_cast<char>(group >> 16));
    // One '=' drops the group's last byte and two drop its last two.
    if (padding < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xff));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(group & 0xff));
    }
  }
  return out;
}

bw::Result<std::string> sha256File(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failf("open {}: {}", path.string(), errnoText(errno));
  }
  const FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail("sha256: cannot start the digest");
  }
  // The file is read in 1 MiB blocks until read returns 0; an interrupted read is retried.
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failf("read {}: {}", path.string(), errnoText(errno));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 32> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &length);
  // Each byte yields two lower-case digits, high nibble first: 0x3f becomes "3f", so the 32-byte
  // digest gives 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Raw Ed25519 keys are 32 bytes and signatures 64; other sizes return false before OpenSSL is
  // called.
  if (publicKey.size() != 32 || signature.size() != 64) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> md(EVP_MD_CTX_new());
  // Ed25519 takes no separate message digest, so the digest is null and EVP_DigestVerify checks
  // the whole message in one call. Only a return of 1 counts as valid, so errors also give false.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace bw::updater
