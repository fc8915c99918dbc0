// This platform has no system tray: "tray" runs headless.

#include <fmt/format.h>

#include "cli.h"

namespace bw::cli {

Result<void> runTray(config::Config& config) {
  fmt::print("  (system tray is Windows-only in this release; running headless)\n");
  std::fflush(stdout);
  return runHeadless(config);
}

}  // namespace bw::cli
