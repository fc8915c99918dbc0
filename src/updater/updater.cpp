// The release manifest check: fetch "latest.json", verify its signature when
// a key is pinned, compare versions and find this platform's asset.

#include "updater/updater.h"

#include <charconv>

#include "core/json.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "updater/internal/http.h"
#include "updater/internal/steps.h"

namespace bw::updater {
namespace {

// Release files live under "<base>/downloads/", so base B and name "latest.json" give
// "B/downloads/latest.json". The base must not end in '/', which baseOr ensures only for the
// built-in origin.
std::string downloadURL(std::string_view base, std::string_view name) {
  std::string url(base);
  url.append("/downloads/").append(name);
  return url;
}

// At most `limit` body bytes are kept; for a status other than 200 the body stays empty.
bw::Result<http::Response> fetchLimited(const Context& ctx, const std::string& url, const Client& client,
                                        std::size_t limit) {
  return http::getText(ctx, {url, client.fetchTimeout, client.caFile, limit});
}

void decodeAsset(json::Decoder& decoder, Asset& asset) {
  decoder.field("file", asset.File).field("sha256", asset.SHA256);
}

}  // namespace

std::string baseOr(std::string_view base) {
  if (!base.empty()) {
    return std::string(base);
  }
  std::string_view origin = build::kDownloadOrigin;
  // Trailing slashes are stripped so that downloadURL does not produce "//". A non-empty base from
  // the caller is used unchanged.
  while (origin.ends_with('/')) {
    origin.remove_suffix(1);
  }
  return std::string(origin);
}

std::string ApplyOptions::baseOr() const { return updater::baseOr(base); }

// The version is trimmed, one leading 'v' is dropped, and the text is cut at the first '-' or '+'.
// "v1.2.3-rc1" becomes "1.2.3" and gives [1, 2, 3], so a pre-release compares equal to its
// release.
std::vector<std::int64_t> splitVer(std::string_view version) {
  version = trimSpace(version);
  if (version.starts_with('v')) {
    version.remove_prefix(1);
  }
  if (const auto cut = version.find_first_of("-+"); cut != std::string_view::npos) {
    version = version.substr(0, cut);
  }
  std::vector<std::int64_t> parts;
  for (const auto piece : split(version, '.')) {
    const auto text = trimSpace(piece);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A piece that is empty, has trailing text ("3a") or overflows int64 counts as 0.
    if (error != std::errc() || end != text.data() + text.size()) {
      value = 0;
    }
    parts.push_back(value);
  }
  return parts;
}

int Compare(std::string_view a, std::string_view b) {
  const auto left = splitVer(a);
  const auto right = splitVer(b);
  // The shorter list counts as padded with zeros, so "1.2" equals "1.2.0". Parts compare as
  // numbers, so "1.10" is newer than "1.9".
  for (std::size_t i = 0; i < left.size() || i < right.size(); ++i) {
    const std::int64_t x = i < left.size() ? left[i] : 0;
    const std::int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) {
      return x > y ? 1 : -1;
    }
  }
  return 0;
}

bw::Result<Manifest> parseManifest(std::string_view text) {
  auto document = json::parse(text);
  if (!document) {
    return std::unexpected(document.error());
  }
  Manifest manifest;
  // A manifest of null is an empty one: every key missing.
  json::Decoder decoder(*document, "manifest", json::Decoder::Null::Empty);
  decoder.field("version", manifest.Version)
      .field("released", manifest.Released)
      .field("channel", manifest.Channel)
      .field("mandatory", manifest.Mandatory)
      .field("minVersion", manifest.MinVersion)
      .field("notes", manifest.Notes);
  if (!decoder.ok()) {
    return std::unexpected(*decoder.error());
  }
  // Assets are read apart from the scalar fields. A missing or null "assets" leaves the map empty,
  // and a null platform entry stores an empty Asset.
  const auto assets = document->find("assets");
  if (assets == document->end() || assets->is_null()) {
    return manifest;
  }
  if (!assets->is_object()) {
    return failf("json: cannot decode {} into manifest.assets (want object)", json::typeName(*assets));
  }
  for (const auto& [platform, value] : assets->items()) {
    Asset asset;
    if (!value.is_null()) {
      json::Decoder inner(value, "manifest.assets." + platform);
      decodeAsset(inner, asset);
      if (!inner.ok()) {
        return std::unexpected(*inner.error());
      }
    }
    manifest.Assets[platform] = std::move(asset);
  }
  return manifest;
}

bw::Result<std::string> fetchText(const Context& ctx, const std::string& url, const Client& client) {
  auto response = fetchLimited(ctx, url, client, kTextLimit);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status != 200) {
    return failf("HTTP {}", response->status);
  }
  return std::move(response->body);
}

// A ".sig" file may wrap its Base64 text over several lines.
static std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

// Surrounding blanks are trimmed first, and breaks inside the text are dropped before decoding.
std::optional<std::string> parseSignature(std::string_view text) {
  return crypto::decodeBase64(withoutLineBreaks(trimSpace(text)));
}

bw::Result<void> verifyManifestSigWith(const Context& ctx, std::string_view key, std::string_view base,
                                       std::string_view name, std::string_view bytes, const Client& client) {
  // Without a pinned key, Check and fetchSum accept unsigned bytes.
  if (key.empty()) {
    return {};
  }
  // The pinned key must decode to exactly 32 bytes, the raw Ed25519 public key size.
  const auto publicKey = crypto::decodeBase64(key);
  if (!publicKey || publicKey->size() != 32) {
    return fail("invalid pinned update key");
  }
  auto text = fetchText(ctx, downloadURL(base, std::string(name) + ".sig"), client);
  if (!text) {
    return failf("update signature {}.sig unavailable: {}", name, text.error());
  }
  const auto signature = parseSignature(*text);
  if (!signature) {
    return failf("malformed {}.sig", name);
  }
  // The signature covers the body bytes exactly as received, before any parsing.
  if (!crypto::verifyEd25519(*publicKey, bytes, *signature)) {
    return failf("update manifest {} failed signature verification", name);
  }
  return {};
}

// Only lines that split into exactly two fields count, and a leading '*' on the name is dropped.
// The first match wins, so "abc *agent" with file "agent" gives "abc". An empty result means not
// listed.
std::string findSum(std::string_view sums, std::string_view file) {
  for (const auto line : split(sums, '\n')) {
    const auto parts = splitFields(line);
    if (parts.size() != 2) {
      continue;
    }
    std::string_view name = parts[1];
    if (name.starts_with('*')) {
      name.remove_prefix(1);
    }
    if (name == file) {
      return std::string(parts[0]);
    }
  }
  return {};
}

bw::Result<std::string> fetchSum(const Context& ctx, std::string_view base, std::string_view file,
                                 const Client& client) {
  // The list is checked against the same pinned key as the manifest before any digest is taken
  // from it.
  auto response = fetchLimited(ctx, downloadURL(base, "SHA256SUMS"), client, kManifestLimit);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status != 200) {
    return failf("SHA256SUMS HTTP {}", response->status);
  }
  if (auto verified = verifyManifestSigWith(ctx, client.pubkey, base, "SHA256SUMS", response->body, client);
      !verified) {
    return std::unexpected(verified.error());
  }
  auto digest = findSum(response->body, file);
  if (digest.empty()) {
    return failf("no checksum for {}", file);
  }
  return digest;
}

bw::Result<Result> Check(const Context& ctx, std::string_view base, std::string_view current,
                         const Client& client) {
  const std::string root = baseOr(base);
  auto response = fetchLimited(ctx, downloadURL(root, "latest.json"), client, kManifestLimit);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status != 200) {
    return failf("manifest HTTP {}", response->status);
  }
  // The raw body is verified before parseManifest runs, so unsigned text is never decoded.
  if (auto verified = verifyManifestSigWith(ctx, client.pubkey, root, "latest.json", response->body, client);
      !verified) {
    return std::unexpected(verified.error());
  }
  auto manifest = parseManifest(response->body);
  if (!manifest) {
    return std::unexpected(manifest.error());
  }
  Result result;
  result.Current = current;
  result.Latest = manifest->Version;
  result.Channel = manifest->Channel;
  result.Notes = manifest->Notes;
  // An update is available only when the manifest's version is strictly newer: "1.3.0" against
  // "v1.2.9" gives 1. A current version below minVersion also makes it mandatory.
  result.Available = Compare(manifest->Version, current) > 0;
  result.Mandatory =
      manifest->Mandatory || (!manifest->MinVersion.empty() && Compare(current, manifest->MinVersion) < 0);
  // A platform with no entry leaves the digest empty, which makes Apply look the digest up in
  // SHA256SUMS. A missing or empty file name falls back to kDefaultAssetFile.
  if (const auto asset = manifest->Assets.find(std::string(kPlatform)); asset != manifest->Assets.end()) {
    result.asset = asset->second;
  }
  if (result.asset.File.empty()) {
    result.asset.File = kDefaultAssetFile;
  }
  result.BinURL = downloadURL(root, result.asset.File);
  return result;
}

}  // namespace bw::updater
