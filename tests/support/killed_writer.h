#pragma once
// Crash tests for the databases: a child process writes and reports every
// write that returned success, and is killed with SIGKILL while it writes.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace bw::testing {

struct KilledWriter {
  std::int64_t lastAcknowledged = -1;  // index of the last write reported as done
  bool killed = false;                 // false when the child stopped on its own
};

// Forks a child that runs `write(0)`, `write(1)`, ... until one returns
// false, reporting each success to this process. Once `atLeast` writes were
// reported (or after 20 s without a report) the child is killed with
// SIGKILL. Call it while this process runs no other threads.
inline KilledWriter killWriterMidway(const std::function<bool(std::int64_t)>& write, std::int64_t atLeast) {
  KilledWriter result;
  int fds[2];
  if (::pipe(fds) != 0) {
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    for (std::int64_t i = 0; write(i); ++i) {
      if (::write(fds[1], &i, sizeof i) != sizeof i) {
        break;
      }
    }
    ::_exit(1);
  }
  ::close(fds[1]);
  auto readAck = [&](int timeoutMs) {
    pollfd pfd{fds[0], POLLIN, 0};
    std::int64_t value = 0;
    if (::poll(&pfd, 1, timeoutMs) <= 0 || ::read(fds[0], &value, sizeof value) != sizeof value) {
      return false;
    }
    result.lastAcknowledged = value;
    return true;
  };
  while (result.lastAcknowledged < atLeast && readAck(20000)) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  while (readAck(0)) {  // reports written before the kill
  }
  ::close(fds[0]);
  return result;
}

}  // namespace bw::testing
