// Installing the agent as a user or system service is done by the install
// script on this platform; the commands only say so.

#include <fmt/format.h>

#include "cli.h"

namespace bw::cli {

Result<void> installUser() {
  fmt::print(
      "On macOS/Linux, use the install script (deploy/scripts/install.sh) to set up a\n"
      "user service, or run `brackenwatch-agent run` yourself. Auto-install via this\n"
      "binary is Windows-only in this release.\n");
  return {};
}

Result<void> installService() {
  return fail(
      "install-service is Windows-only; on Linux/macOS run `brackenwatch-agent run` under systemd/launchd");
}

Result<void> uninstall() {
  fmt::print("On macOS/Linux, remove the user service created by install.sh (it prints the path).\n");
  return {};
}

}  // namespace bw::cli
