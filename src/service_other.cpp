// This platform has no service control manager: "service" runs headless with
// the service mode flag set at start-up.

#include "cli.h"

namespace bw::cli {

Result<void> runService(config::Config& config) { return runHeadless(config); }

}  // namespace bw::cli
