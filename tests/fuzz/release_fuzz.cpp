// The release files as the updater reads them from the release server: the
// manifest "latest.json", the checksum list "SHA256SUMS" and a detached
// ".sig" file, each over the same bytes. The signature is checked against
// the RFC 8032 first test key over the input itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "updater/internal/steps.h"
#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string file(kDefaultAssetFile);
  if (auto manifest = parseManifest(text)) {
    (void)Compare(manifest->Version, "0.6.0");
    (void)Compare(manifest->MinVersion, manifest->Version);
    if (const auto asset = manifest->Assets.find(std::string(kPlatform)); asset != manifest->Assets.end()) {
      if (!asset->second.File.empty()) {
        file = asset->second.File;
      }
    }
  }
  (void)findSum(text, file);
  (void)splitVer(text);

  static const std::string key = *bw::crypto::decodeBase64("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  if (const auto signature = parseSignature(text)) {
    (void)bw::crypto::verifyEd25519(key, text, *signature);
  }
  return 0;
}
