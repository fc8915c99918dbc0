#pragma once
// A stand-in for the service manager's notification socket: a datagram
// socket bound to a path (or an abstract name, written "@name") that the
// test reads the agent's messages from.
//
//   NotifySocket manager(dir.path() / "notify");
//   options.env["NOTIFY_SOCKET"] = manager.address();
//   ... start the agent ...
//   ASSERT_TRUE(manager.waitFor("READY=1", 5s));

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bw::testing {

class NotifySocket {
 public:
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || address_.size() >= sizeof addr.sun_path) {
      throw std::runtime_error("notify socket: " + address_);
    }
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    const bool abstract = address_[0] == '@';
    if (abstract) {
      addr.sun_path[0] = '\0';
    }
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      ::close(fd_);
      throw std::runtime_error("notify socket: bind " + address_);
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    if (address_[0] == '/') {
      std::error_code ignored;
      std::filesystem::remove(address_, ignored);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

  // The next message, or nothing within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return std::nullopt;
    }
    std::string message(4096, '\0');
    const ssize_t n = ::recv(fd_, message.data(), message.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    message.resize(static_cast<std::size_t>(n));
    received_.push_back(message);
    return message;
  }
  // Waits up to `limit` for a message that begins with `prefix`; the
  // message, or nothing.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      auto message = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (message && message->starts_with(prefix)) {
        return message;
      }
    }
    return std::nullopt;
  }
  // How many messages equal to `text` arrive within `period`.
  int count(const std::string& text, std::chrono::milliseconds period) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + period;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      auto message = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      n += message && *message == text ? 1 : 0;
    }
    return n;
  }
  // Every message received so far.
  [[nodiscard]] const std::vector<std::string>& received() const { return received_; }

 private:
  std::string address_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace bw::testing
