#include <csignal>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output or a dropped connection is an error
  // value for the writer, not a reason to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return bw::cli::Main(args);
}
