#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output or a dropped connection is an error
  // value for the writer, not a reason to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = bw::cli::Main(args);
  // Connections still open after the shutdown deadline are left to the
  // kernel: end without running exit-time destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
