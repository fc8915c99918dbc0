// This platform's service probe: no service manager is asked, so no service
// state is known.

#include "healthwatch/healthwatch.h"

namespace bw::healthwatch {

ServiceState queryServiceRunning(const std::string& name) {
  (void)name;
  return ServiceState{false, false};
}

}  // namespace bw::healthwatch
