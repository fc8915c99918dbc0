#pragma once
// Self-update: the release manifest check, and the download, verification
// and swap of the agent's executable.
//
// The release server holds, under base + "/downloads/": "latest.json" (the
// manifest), "SHA256SUMS", one executable per platform and, when an update
// key is pinned at build time, a detached Ed25519 ".sig" for the manifest and
// the checksum list.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/build_info.h"
#include "core/context.h"
#include "core/error.h"

namespace bw::updater {

// Platform key of this build in the manifest's "assets".
inline constexpr std::string_view kPlatform = "linux-amd64";
// Asset file name used when the manifest names none.
inline constexpr std::string_view kDefaultAssetFile = "brackenwatch-agent-linux-amd64";
// Name of the downloaded executable in the staging folder.
inline constexpr std::string_view kStagedName = "brackenwatch-agent-new";

inline constexpr std::size_t kManifestLimit = 1 << 20;   // latest.json, SHA256SUMS
inline constexpr std::size_t kTextLimit = 64 << 10;      // .sig files
inline constexpr std::uint64_t kBinaryLimit = 200 << 20;  // the executable

// How the updater reaches the release server and which key it trusts. The
// defaults are the built-in ones.
struct Client {
  // Pinned update key, standard Base64 of 32 bytes; empty switches the
  // signature check off.
  std::string pubkey = build::kUpdatePubkey;
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string caFile;
  // Whole-request limits: manifest, checksum list and signatures; download.
  std::chrono::milliseconds fetchTimeout = std::chrono::seconds(20);
  std::chrono::milliseconds downloadTimeout = std::chrono::minutes(5);
  // Bytes of the executable written at most; a longer body is cut.
  std::uint64_t downloadLimit = kBinaryLimit;
};

struct Asset {
  std::string File;
  std::string SHA256;
};

// The release manifest "latest.json". Unknown keys are ignored, missing keys
// stay zero.
struct Manifest {
  std::string Version;
  std::string Released;
  std::string Channel;
  bool Mandatory = false;
  std::string MinVersion;
  std::map<std::string, Asset> Assets;
  std::string Notes;
};

// Outcome of a check.
struct Result {
  bool Available = false;  // the manifest version is newer than the current one
  bool Mandatory = false;  // "mandatory", or the current version is below "minVersion"
  std::string Current;
  std::string Latest;
  std::string Channel;
  std::string Notes;
  Asset asset;  // this platform's asset; default file name when none is given
  std::string BinURL;
};

// Fetches and evaluates the manifest. An empty `base` selects the built-in
// download origin.
bw::Result<Result> Check(const Context& ctx, std::string_view base, std::string_view current,
                         const Client& client = {});

// 1 when version `a` is newer than `b`, -1 when older, 0 when equal. A
// leading "v" and "-..."/"+..." suffixes are ignored.
int Compare(std::string_view a, std::string_view b);

struct ApplyOptions {
  std::string target;  // installed executable to replace
  std::string mode;    // how the applier restarts the agent: "service" or "tray"
  std::string folder;  // staging folder; empty: "update" beside the target
  std::string base;    // update base for the checksum list; empty: built-in

  // `base`, or the built-in download origin without trailing "/".
  [[nodiscard]] std::string baseOr() const;
};

// Downloads the release's executable into the staging folder, verifies its
// published SHA-256 and starts it as the applier ("apply-update"). Success
// means the applier was started, not that the swap happened.
bw::Result<void> Apply(const Context& ctx, const Result& result, const ApplyOptions& options,
                       const Client& client = {});

// Inside the applier: replaces `target` with this process's own executable
// and restarts the agent, through the service manager for mode "service",
// else by starting `target tray`. In the latter case, when the applier was
// started by an agent running from `target`, the new agent starts only once
// that one has exited (at most kAgentExitWait later), so that it finds the
// agent's port free.
bw::Result<void> RunApplier(const std::string& target, const std::string& mode);

inline constexpr std::chrono::seconds kAgentExitWait{30};

// Path of the running executable (also after it was replaced on disk).
bw::Result<std::string> selfExecutable();

}  // namespace bw::updater
