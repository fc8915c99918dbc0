#pragma once
// The steps behind Check and Apply, reachable for tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.h"

namespace bw::updater {

// `base`, or the built-in download origin without trailing "/".
std::string baseOr(std::string_view base);

// The integer components of a version text ("v1.2.3-rc1" gives 1, 2, 3); a
// component that is not a number counts as 0.
std::vector<std::int64_t> splitVer(std::string_view version);

// Decodes "latest.json".
bw::Result<Manifest> parseManifest(std::string_view text);

// The body of a 200 answer, at most 64 KiB; "HTTP <status>" otherwise.
bw::Result<std::string> fetchText(const Context& ctx, const std::string& url, const Client& client);

// The signature bytes of a ".sig" file: Base64 text, blanks around it and
// line breaks inside it dropped; nothing when the text is not Base64.
std::optional<std::string> parseSignature(std::string_view text);

// Checks the detached signature base/downloads/<name>.sig of `bytes` against
// the pinned `key`; an empty key checks nothing.
bw::Result<void> verifyManifestSigWith(const Context& ctx, std::string_view key, std::string_view base,
                                       std::string_view name, std::string_view bytes, const Client& client);

// The digest "SHA256SUMS" lists for `file`.
bw::Result<std::string> fetchSum(const Context& ctx, std::string_view base, std::string_view file,
                                 const Client& client);

// The digest listed for `file` in checksum-list text, or empty.
std::string findSum(std::string_view sums, std::string_view file);

// Downloads `url` into `destination` through destination + ".part".
bw::Result<void> download(const Context& ctx, const std::string& url, const std::filesystem::path& destination,
                          const Client& client);

// Compares the file's SHA-256 with `expected` (blanks around it and letter
// case do not matter).
bw::Result<void> verifySHA256(const std::filesystem::path& path, std::string_view expected);

// Starts `executable` as the applier: "apply-update --target <target> --mode
// <mode>", detached, without standard streams, not waited for.
bw::Result<void> spawnApplier(const std::filesystem::path& executable, const std::string& target,
                              const std::string& mode, const std::filesystem::path& folder);

// Replaces `target` with `bytes` without writing into the existing file: the
// bytes go beside it and are renamed over it, so a running copy keeps its
// image. A symbolic link is followed; the file keeps its permission (0755
// when new).
bw::Result<void> replaceExecutable(const std::filesystem::path& target, std::string_view bytes);

// The command that restarts the agent after a swap, and whether the applier
// waits for it.
struct RestartCommand {
  std::vector<std::string> argv;
  bool wait = false;
};
RestartCommand restartCommand(const std::string& target, const std::string& mode);

// The pid of this process's parent when that is an agent started from
// `target` (the one an update replaces); nothing otherwise.
std::optional<pid_t> replacedAgent(const std::filesystem::path& target);

// Waits until `parent` is no longer this process's parent (it has exited),
// at most `limit`; false when it is still there.
bool waitForParentExit(pid_t parent, std::chrono::milliseconds limit);

}  // namespace bw::updater
