#pragma once
// Errors cross component boundaries as values. A wrapping error reads
// "context: cause".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace bw {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const { return message_; }

  // The same error seen from one level up: "context: cause".
  [[nodiscard]] Error wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// A value or the error that prevented it. Must be used: dropping one is a
// compile error; a failure the agent's rules say to ignore goes through
// `ignore` below.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // What the monadic operations of std::expected hand back.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT: implicit
};

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// Hands a cause up with a short context in front: "open store: <cause>".
[[nodiscard]] inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(cause.wrap(context));
}

// Drops the result of a step whose failure the agent's rules say to ignore
// (a best-effort save, a trust step, a cleanup). Every such place goes
// through here, so one search finds them all; `what` names the step.
template <class T>
void ignore(const Result<T>& result, std::string_view what) {
  (void)result;
  (void)what;
}

}  // namespace bw

// `{}` on an Error prints its message.
template <>
struct fmt::formatter<bw::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const bw::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
