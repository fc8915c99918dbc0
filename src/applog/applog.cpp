#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/files.h"
#include "core/timefmt.h"

namespace bw::applog {
namespace {

// The log is one of the process-wide tables: the open file (or -1 while the
// log is console-only) and the lock that keeps lines whole and in order.
std::mutex gMutex;
int gFile = -1;

// Writes `line` to `fd` with a single write call (repeated only for the rest
// of a short write).
void writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string formatLine(std::string_view time, std::string_view level, std::string_view message) {
  std::string line = fmt::format("{} {:<5} {}", time, level, message);
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Init(const std::filesystem::path& dir) {
  if (!makeDirs(dir, 0755)) {
    return;
  }
  const auto path = dir / kFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    std::rename(path.c_str(), (dir / kPreviousFileName).c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  std::lock_guard lock(gMutex);
  if (gFile >= 0) {
    ::close(gFile);
  }
  gFile = fd;
}

bool Throttle::allow(std::string_view cause, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto found = last_.find(cause); found != last_.end()) {
    if (now - found->second < period_) {
      return false;
    }
    found->second = now;
    return true;
  }
  if (last_.size() >= kMaxCauses) {
    last_.erase(std::min_element(last_.begin(), last_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  last_.emplace(std::string(cause), now);
  return true;
}

void write(std::string_view level, std::string_view message) {
  std::lock_guard lock(gMutex);
  const std::string line = formatLine(nowISO(), level, message);
  std::fflush(stdout);
  writeLine(STDOUT_FILENO, line);
  // The file gets the line even when standard output is closed or broken.
  if (gFile >= 0) {
    writeLine(gFile, line);
  }
}

}  // namespace bw::applog
