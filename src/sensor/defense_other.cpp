// This platform's defence observation: no realtime protection state and no
// service states are known, so the defence check never finds a reason.

#include "sensor/sensor.h"

namespace bw::sensor {

DefenseObservation observeDefense(const std::vector<std::string>& services) {
  (void)services;
  return {};
}

}  // namespace bw::sensor
