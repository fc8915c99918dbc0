#pragma once
// The process-wide application log. Every entry is one line
// "<RFC 3339 UTC time> <level padded to 5> <message>" written to standard
// output and, once `Init` succeeded, to "agent.log" in the log folder.

#include <filesystem>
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
std::string formatLine(std::string_view time, std::string_view level, std::string_view message);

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
