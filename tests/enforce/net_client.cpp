// A network client for the blocking tests: keeps a TCP connection to
// <ip> <port> open, sending one byte every 100 ms and expecting it back, and
// says on standard output when its state changes: "connected", "cut" (an
// open connection failed) or "refused" (a new one could not be made). It
// retries every 200 ms and runs until it is killed.
//
// A third word asks for more: "fork" makes it fork once, the first time a
// connection is refused (the child carries on the same way, and the parent
// says "child <pid>"); "sockets" makes it open a raw ICMP socket and a ping
// socket first, and say "sockets <raw inode> <ping inode>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const char* word, const char*& last) {
  if (last != word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
    last = word;
  }
}

int connectTo(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&p, 1, 500) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool echoes(int fd) {
  char c = 'x';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 500) == 1 && ::recv(fd, &c, 1, 0) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s IP PORT [fork|sockets]\n", argv[0]);
    return 2;
  }
  const std::string more = argc == 4 ? argv[3] : "";
  if (more == "sockets") {
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const int ping = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    struct stat r {};
    struct stat p {};
    if (raw < 0 || ping < 0 || ::fstat(raw, &r) != 0 || ::fstat(ping, &p) != 0) {
      std::printf("no sockets: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("sockets %lu %lu\n", static_cast<unsigned long>(r.st_ino), static_cast<unsigned long>(p.st_ino));
  }
  bool forked = more != "fork";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    return 2;
  }
  const char* last = nullptr;
  while (true) {
    const int fd = connectTo(address);
    if (fd < 0) {
      say("refused", last);
      if (!forked) {
        forked = true;
        if (const pid_t child = ::fork(); child > 0) {
          std::printf("child %d\n", static_cast<int>(child));
          std::fflush(stdout);
        }
      }
      ::usleep(200'000);
      continue;
    }
    say("connected", last);
    while (echoes(fd)) {
      ::usleep(100'000);
    }
    say("cut", last);
    ::close(fd);
  }
}
