// Download, verification and hand-over to the applier.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "updater/internal/http.h"
#include "updater/internal/steps.h"
#include "updater/updater.h"

namespace bw::updater {
namespace {

std::unexpected<Error> pathError(std::string_view op, const std::filesystem::path& path, int err) {
  return failf("{} {}: {}", op, path.string(), errnoText(err));
}

// Writes a 200 body into destination + ".part", created when the answer
// arrives.
class PartFile final : public http::Sink {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bw::Result<void> open() override {
    // A new file: one left at this name (a link included) is removed, never
    // written through.
    auto file = createFresh(path_, 0666);
    if (!file) {
      return std::unexpected(file.error());
    }
    fd_ = file->release();
    return {};
  }

  bw::Result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return pathError("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  bw::Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      return pathError("close", path_, errno);
    }
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Holds the staging folder for one update attempt at a time, across threads
// and processes: download, verification, permission change and start of the
// applier run under it, so an attempt only ever starts the file that it
// downloaded and verified itself.
class StagingLock {
 public:
  StagingLock() = default;
  StagingLock(StagingLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StagingLock& operator=(StagingLock&&) = delete;
  ~StagingLock() {
    if (fd_ >= 0) {
      ::close(fd_);  // releases the lock
    }
  }

  static bw::Result<StagingLock> acquire(const Context& ctx, const std::filesystem::path& folder) {
    const auto path = folder / (std::string(kStagedName) + ".lock");
    StagingLock lock;
    // Shared by every attempt, so never made anew while it is a file; a link
    // in its place (left by whoever owned the folder) is removed, not
    // followed.
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock.fd_ < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
      lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (lock.fd_ < 0) {
      return pathError("open", path, errno);
    }
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return pathError("lock", path, errno);
      }
      if (ctx.waitFor(std::chrono::milliseconds(50))) {
        return fail("context canceled");
      }
    }
    return lock;
  }

 private:
  int fd_ = -1;
};

}  // namespace

bw::Result<void> download(const Context& ctx, const std::string& url, const std::filesystem::path& destination,
                          const Client& client) {
  auto part = destination;
  part += ".part";
  PartFile file(part);
  auto status = http::get(ctx, {url, client.downloadTimeout, client.caFile, client.downloadLimit}, file);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (*status != 200) {
    return failf("binary HTTP {}", *status);
  }
  if (auto closed = file.close(); !closed) {
    return closed;
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    return pathError("rename", part, errno);
  }
  return {};
}

bw::Result<void> verifySHA256(const std::filesystem::path& path, std::string_view expected) {
  auto digest = crypto::sha256File(path);
  if (!digest) {
    return std::unexpected(digest.error());
  }
  const auto want = trimSpace(expected);
  // The computed digest is lower-case hex; the expected one may be either.
  if (!equalFoldAscii(want, *digest)) {
    return failf("sha256 mismatch: got {} want {}", *digest, expected);
  }
  return {};
}

bw::Result<void> Apply(const Context& ctx, const Result& result, const ApplyOptions& options,
                       const Client& client) {
  if (!result.Available) {
    return fail("no update to apply");
  }
  const std::filesystem::path folder = options.folder.empty()
                                           ? std::filesystem::path(options.target).parent_path() / "update"
                                           : std::filesystem::path(options.folder);
  if (auto made = makeDirs(folder, 0755); !made) {
    return made;
  }
  auto lock = StagingLock::acquire(ctx, folder);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  const auto staged = folder / std::string(kStagedName);
  if (auto downloaded = download(ctx, result.BinURL, staged, client); !downloaded) {
    return wrap("download", downloaded.error());
  }
  std::string digest = result.asset.SHA256;
  if (digest.empty()) {
    // A list that cannot be fetched, verified or that lacks the file leaves
    // the digest empty: the refusal below is the one outcome.
    if (auto listed = fetchSum(ctx, options.baseOr(), result.asset.File, client)) {
      digest = std::move(*listed);
    }
  }
  if (digest.empty()) {
    return failf("refusing to install: no published SHA-256 for {}", result.asset.File);
  }
  if (auto verified = verifySHA256(staged, digest); !verified) {
    ::unlink(staged.c_str());
    return verified;
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    return pathError("chmod", staged, errno);
  }
  return spawnApplier(staged, options.target, options.mode, folder);
}

}  // namespace bw::updater
