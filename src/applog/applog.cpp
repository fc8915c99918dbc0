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

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, in UTF-8.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string formatLine(std::string_view time, std::string_view level, std::string_view message) {
  // One line break at the end is the line's own; any other control
  // character is the message's and is written as an escape.
  if (message.ends_with('\n')) {
    message.remove_suffix(1);
  }
  return fmt::format("{} {:<5} {}\n", time, level, escapeControls(message));
}

void Init(const std::filesystem::path& dir) {
  if (!makeDirs(dir, 0755)) {
    return;
  }
  const auto path = dir / kFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAbove) {
    std::rename(path.c_str(), (dir / kPreviousFileName).c_str());
  }
  // A link at the log's name is not followed: the log stays on standard
  // output rather than append to whatever it points at.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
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
