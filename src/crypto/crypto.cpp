/*
 * SHA-256, hex, Base64 and Ed25519 verification over OpenSSL's EVP interface, plus the
 * process-wide random source. Both hash functions go through startSha256 and finishSha256, so a
 * string in memory and a file read in 1 MiB pieces follow the same start-update-finish sequence.
 * OpenSSL objects are held by unique_ptr or shared_ptr with deleters, so every early return frees
 * them. Base64 is coded here by hand, with the alphabet table for encoding and base64Value for
 * decoding.
 */
#include "crypto/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "core/fd.h"
#include "core/files.h"

namespace bw::crypto {
namespace {

// Indexed by a 6-bit value; base64Value is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
  // '=', line breaks and the URL-safe '-' and '_' all land here.
  return -1;
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

Result<MdContext> startSha256() {
  MdContext md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail("sha256: cannot start the digest");
  }
  return md;
}

Result<Digest> finishSha256(EVP_MD_CTX& md) {
  Digest digest{};
  unsigned length = 0;
  // A reported length other than 32 is treated as failure, so a partly filled digest is never
  // returned.
  if (EVP_DigestFinal_ex(&md, digest.data(), &length) != 1 || length != digest.size()) {
    return fail("sha256: cannot finish the digest");
  }
  return digest;
}

class OpenSslRandom final : public Random {
 public:
  // RAND_bytes takes an int count, so large spans are filled in pieces of at most INT_MAX bytes;
  // on failure the span may be partly written.
  [[nodiscard]] bool fill(std::span<unsigned char> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const int n = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
      if (RAND_bytes(out.data() + done, n) != 1) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

Result<Digest> sha256(std::string_view data) {
  auto md = startSha256();
  if (!md) {
    return std::unexpected(md.error());
  }
  if (EVP_DigestUpdate(md->get(), data.data(), data.size()) != 1) {
    return fail("sha256: cannot hash the data");
  }
  return finishSha256(**md);
}

Result<std::string> sha256File(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return failf("open {}: {}", path.string(), errnoText(errno));
  }
  auto md = startSha256();
  if (!md) {
    return std::unexpected(md.error());
  }
  // One 1 MiB buffer is reused for every read; EINTR retries the read, and 0 ends the file.
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failf("read {}: {}", path.string(), errnoText(errno));
    }
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(md->get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return fail("sha256: cannot hash the data");
    }
  }
  auto digest = finishSha256(**md);
  if (!digest) {
    return std::unexpected(digest.error());
  }
  // 32 digest bytes give 64 hex characters.
  return hex(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // High nibble first: the byte 0xa5 gives "a5".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Exact output size: 4 input bytes give (4+2)/3*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  // The missing bytes count as zero: one leftover byte yields two characters and "==" ("M" gives
  // "TQ=="), two yield three characters and "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  // An empty text passes this check and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // '=' counts as padding only in the last two positions of the last group; "AB=C" is refused,
      // because a character follows the padding, and "A===" is refused because base64Value rejects
      // the '=' in position 1.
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
    // Non-canonical encodings (stray bits under the padding) are refused.
    if ((padding == 1 && (values[2] & 0x3) != 0) || (padding == 2 && (values[1] & 0xf) != 0)) {
      return std::nullopt;
    }
    const unsigned group = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                           (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    out.push_back(static_cast<char>(group >> 16));
    // The padding decides how many bytes the group yields: none gives 3, one gives 2, two gives 1.
    if (padding < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xff));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(group & 0xff));
    }
  }
  return out;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Wrong lengths are refused before any OpenSSL call; the null digest and the single
  // EVP_DigestVerify call give plain Ed25519 over the whole message.
  if (publicKey.size() != 32 || signature.size() != 64) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  MdContext md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The key is built once and owned through a shared_ptr with KeyDeleter, so copies share it and the
// last one frees it; `raw_` keeps the 32 input bytes for raw().
std::optional<Ed25519PublicKey> Ed25519PublicKey::make(std::string_view publicKey) {
  if (publicKey.size() != 32) {
    return std::nullopt;
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (key == nullptr) {
    return std::nullopt;
  }
  Ed25519PublicKey out;
  out.key_ = std::shared_ptr<EVP_PKEY>(key, KeyDeleter{});
  out.raw_ = std::string(publicKey);
  return out;
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  // `key_` is null only in an object not made by make(); each call still needs its own digest
  // context.
  if (!key_ || signature.size() != 64) {
    return false;
  }
  MdContext md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Random& systemRandom() {
  // A function-local static: built on the first call and the same object on every later one.
  static OpenSslRandom random;
  return random;
}

}  // namespace bw::crypto
