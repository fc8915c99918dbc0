#pragma once
// The process-wide application log. Every entry is one line
// "<RFC 3339 UTC time> <level padded to 5> <message>" written to standard
// output and, once `Init` succeeded, to "agent.log" in the log folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace bw::applog {

inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kError = "ERROR";

// Files of the log folder and the size above which "agent.log" is moved to
// "agent.log.1" at start.
inline constexpr std::string_view kFileName = "agent.log";
inline constexpr std::string_view kPreviousFileName = "agent.log.1";
inline constexpr long long kRotateAbove = 2'097'152;

// Opens "agent.log" in `dir` (created with its parents), rotating it first
// when it is larger than kRotateAbove. On any failure logging stays on
// standard output alone.
void Init(const std::filesystem::path& dir);

// One entry: formats the line with the current time and writes it whole.
void write(std::string_view level, std::string_view message);

// The line for `message` at `time`, with the line break added when missing.
// Control characters inside the message (line breaks, carriage returns,
// terminal escapes, C1 controls), which outside text such as a path or a
// name may carry, are written as escapes ("\n", "\x1b", "\u009b"), so that
// every entry is exactly one line and no text forges another; a message
// without them is written unchanged.
std::string formatLine(std::string_view time, std::string_view level, std::string_view message);

// `text` with its control characters written as formatLine writes them.
std::string escapeControls(std::string_view text);

// Lets a repeated failure line through at most once per period for each
// cause, so that a full disk or a read-only folder does not fill the log (or
// spin on it). Lines with a fixed rhythm of their own are not throttled.
class Throttle {
 public:
  explicit Throttle(std::chrono::nanoseconds period = std::chrono::minutes(1)) : period_(period) {}

  // True when a line for `cause` may be written at `now` (monotonic time).
  bool allow(std::string_view cause, std::chrono::steady_clock::time_point now);

 private:
  // Causes remembered at most; beyond it the oldest memory is dropped.
  static constexpr std::size_t kMaxCauses = 64;
  const std::chrono::nanoseconds period_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

template <class... Args>
void logf(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
  write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  write(kInfo, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  write(kError, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace bw::applog
