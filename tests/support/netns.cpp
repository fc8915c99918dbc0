/*
 * Helpers for tests that need two network namespaces joined by a veth pair. `NetnsPair` makes the
 * namespaces, named after the process id, and gives each one an address on two subnets. `EchoPeer`
 * listens inside one namespace and echoes bytes back on a single poll thread. `connectWithin`,
 * `reachable` and `echoes` probe the link with time limits.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace bw::testing {
namespace {

// Output is discarded; true only when the command exits with status 0.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

sockaddr_in addressOf(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

void runInNamespace(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  // `setns` switches only the calling thread, so a throwaway thread keeps the caller's namespace
  // unchanged. Sockets made in `fn` stay in the entered namespace after the thread ends, which is
  // what `EchoPeer` relies on.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      return;
    }
    ::close(fd);
    entered = true;
    fn();
  }).join();
  // `join` makes the thread's write to `entered` visible here.
  if (!entered) {
    throw std::runtime_error("cannot enter network namespace " + name);
  }
}

int connectWithin(const char* ip, int port, std::chrono::milliseconds limit) {
  // The socket is non-blocking, so `connect` returns EINPROGRESS and `poll` bounds the wait by
  // `limit`. The fd it returns stays non-blocking.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in a = addressOf(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  // Writable only means the attempt finished; SO_ERROR tells refusal (such as ECONNREFUSED) apart
  // from success.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool reachable(const char* ip, int port) {
  const int fd = connectWithin(ip, port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// True when one byte sent comes back within `limit`; the returned byte is not compared.
bool echoes(int fd, std::chrono::milliseconds limit) {
  char c = 'x';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &c, 1, 0) == 1;
}

int listenOn(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = addressOf(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

NetnsPair::NetnsPair() {
  if (::geteuid() != 0) {
    why_ = "needs root to make network namespaces";
    return;
  }
  const std::string id = std::to_string(::getpid());
  agent_ = "bwns-a-" + id;
  peer_ = "bwns-p-" + id;
  const std::string a = "ip netns exec " + agent_ + " ";
  const std::string p = "ip netns exec " + peer_ + " ";
  agentLink_ = "bwns" + id;
  peerLink_ = "bwnsp" + id;
  const std::string& va = agentLink_;
  const std::string& vp = peerLink_;
  made_ = sh("ip netns add " + agent_);
  made_ = sh("ip netns add " + peer_) && made_;
  const bool linked = made_ &&
                      sh("ip link add " + va + " netns " + agent_ + " type veth peer name " + vp + " netns " + peer_) &&
                      sh(a + "ip addr add 192.0.2.2/24 dev " + va) && sh(a + "ip addr add 198.51.100.2/24 dev " + va) &&
                      sh(p + "ip addr add 192.0.2.1/24 dev " + vp) && sh(p + "ip addr add 198.51.100.1/24 dev " + vp) &&
                      sh(a + "ip link set lo up") && sh(p + "ip link set lo up") && sh(a + "ip link set " + va + " up") &&
                      sh(p + "ip link set " + vp + " up");
  if (!linked) {
    why_ = "the kernel refused the network namespaces or the veth pair";
  }
}

NetnsPair::~NetnsPair() {
  if (made_) {
    sh("ip netns del " + agent_);
    sh("ip netns del " + peer_);
  }
}

// The listeners are bound inside `ns`; if the namespace cannot be entered, `runInNamespace` throws
// out of this constructor.
EchoPeer::EchoPeer(const std::string& ns, std::vector<int> ports) {
  runInNamespace(ns, [&] {
    for (const char* ip : {kFleetAddress, kOtherAddress}) {
      for (const int port : ports) {
        if (const int fd = listenOn(ip, port); fd >= 0) {
          listeners_.push_back(fd);
        }
      }
    }
  });
  // Each port must bind on both addresses: 2 ports need 4 listeners. The serving thread starts
  // either way.
  ok_ = listeners_.size() == 2 * ports.size();
  thread_ = std::thread([this] { serve(); });
}

EchoPeer::~EchoPeer() {
  stop_ = true;
  thread_.join();
  for (const int fd : listeners_) {
    ::close(fd);
  }
}

void EchoPeer::serve() {
  std::vector<int> open;
  while (!stop_) {
    std::vector<pollfd> fds;
    for (const int fd : listeners_) {
      fds.push_back({fd, POLLIN, 0});
    }
    for (const int fd : open) {
      fds.push_back({fd, POLLIN, 0});
    }
    // The 50 ms timeout bounds how long the destructor's join waits after `stop_` is set; a
    // timeout or error just polls again.
    if (::poll(fds.data(), fds.size(), 50) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      // The first `listeners_.size()` entries are listeners; the rest follow `open` in order.
      if (i < listeners_.size()) {
        if (const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          open.push_back(fd);
        }
        continue;
      }
      char buffer[64];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        ::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      } else {
        ::close(fds[i].fd);
        std::erase(open, fds[i].fd);
        // Erasing shifts `open`, so the remaining ready entries are picked up by the next poll.
        break;  // the poll list no longer matches
      }
    }
  }
  // Only connections are closed here; the listeners are closed by the destructor after the join.
  for (const int fd : open) {
    ::close(fd);
  }
}

}  // namespace bw::testing
