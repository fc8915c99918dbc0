#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace bw {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

namespace {

std::unexpected<Error> pathError(std::string_view op, const std::filesystem::path& path, int err) {
  return fail(std::string(op) + " " + path.string() + ": " + errnoText(err));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) {
    return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return pathError("mkdir", dir, ENOTDIR);
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = makeDirs(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return pathError("mkdir", dir, errno);
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  return readFile(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return pathError("open", path, errno);
  }
  // /proc files report no size: read in chunks that grow with the content,
  // so that large socket tables take few calls and small files one.
  std::string content;
  std::size_t chunk = 4096;
  while (true) {
    const std::size_t used = content.size();
    // One byte past the limit is enough to know the file is too large.
    if (limit - used < chunk) {
      chunk = limit - used + 1;
    }
    content.resize(used + chunk);
    const ssize_t n = ::read(fd, content.data() + used, chunk);
    if (n < 0) {
      content.resize(used);
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    content.resize(used + static_cast<std::size_t>(n));
    if (n == 0) {
      break;
    }
    if (content.size() > limit) {
      ::close(fd);
      return failf("read {}: larger than {} bytes", path.string(), limit);
    }
    chunk = std::min<std::size_t>(chunk * 4, 1 << 20);
  }
  ::close(fd);
  return content;
}

std::string_view withoutDeletedMark(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) {
    target.remove_suffix(kDeleted.size());
  }
  return target;
}

namespace {

// Fills the open temporary file `fd` at `temp`, flushes it and renames it
// over `path`; on failure the temporary file is removed.
Result<void> replaceWith(int fd, const std::string& temp, const std::filesystem::path& path, std::string_view data,
                         mode_t mode) {
  const auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return pathError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) {
    return abandon("chmod", errno);
  }
  if (!writeAll(fd, data)) {
    return abandon("write", errno);
  }
  if (::fsync(fd) != 0) {
    return abandon("sync", errno);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("close", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("rename", path, err);
  }
  // Make the rename itself durable.
  auto dir = path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace

Result<UniqueFd> createFresh(const std::filesystem::path& path, mode_t mode) {
  // unlink removes a link itself, never what it points to. What it cannot
  // remove (a folder, a name in a folder that is not there) the creation
  // below refuses, and names the cause.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return pathError("open", path, errno);
  }
  return Result<UniqueFd>(std::in_place, fd);
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // mkostemp creates with O_EXCL: a name taken by anything, a link included,
  // is never opened.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return pathError("create", temp, errno);
  }
  return replaceWith(fd, temp, path, data, mode);
}

Result<void> writeFileAtomicViaTmp(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::string temp = path.string() + ".tmp";
  auto file = createFresh(temp, mode);
  if (!file) {
    return std::unexpected(file.error());
  }
  return replaceWith(file->release(), temp, path, data, mode);
}

}  // namespace bw
