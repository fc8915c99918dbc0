#include "supervise/supervise.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstring>

#include "core/fd.h"

namespace bw::supervise {
namespace {

// A whole decimal number and nothing else.
template <class T>
std::optional<T> number(const char* text) {
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  T value{};
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end) {
    return std::nullopt;
  }
  return value;
}

std::string statusLine(std::string_view line) {
  std::string out(line.substr(0, kMaxStatusBytes));
  for (char& c : out) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return out;
}

}  // namespace

std::optional<Channel> channelFrom(const std::function<const char*(const char*)>& get, pid_t self) {
  const char* socket = get("NOTIFY_SOCKET");
  // A path must be absolute; either kind must fit sun_path (with the
  // abstract name's leading zero byte in place of '@').
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@') || socket[1] == '\0' ||
      std::strlen(socket) >= sizeof(sockaddr_un::sun_path)) {
    return std::nullopt;
  }
  Channel channel{.socket = socket, .watchdog = std::nullopt};
  const auto usec = number<std::uint64_t>(get("WATCHDOG_USEC"));
  const char* pidText = get("WATCHDOG_PID");
  const auto pid = number<pid_t>(pidText);
  const bool ours = pidText == nullptr || (pid && *pid == self);
  // Periods beyond a day are taken as a day: the keep-alive goes out at a
  // fraction of the period, and no manager waits that long.
  constexpr std::uint64_t kDay = 86'400'000'000;
  if (usec && *usec > 0 && ours) {
    channel.watchdog = std::chrono::microseconds(std::min(*usec, kDay));
  }
  return channel;
}

Notifier::Notifier(std::optional<Channel> channel) : channel_(std::move(channel)) {}

Result<void> Notifier::send(std::string_view state) const {
  if (!channel_) {
    return {};
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = channel_->socket;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  }
  // Abstract names are exactly as long as given; paths end at their NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return failf("notify {}: socket: {}", name, std::strerror(errno));
  }
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               length) < 0) {
    return failf("notify {}: {}", name, std::strerror(errno));
  }
  return {};
}

Result<void> Notifier::ready(std::string_view status) const { return send("READY=1\nSTATUS=" + statusLine(status)); }

Result<void> Notifier::stopping() const { return send("STOPPING=1"); }

Result<void> Notifier::status(std::string_view line) const { return send("STATUS=" + statusLine(line)); }

Result<void> Notifier::keepAlive() const { return send("WATCHDOG=1"); }

}  // namespace bw::supervise
