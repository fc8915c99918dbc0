// The administrator observation of a run without the platform's own: no
// administrators are known, so the admin check never raises an event.

#include "sensor/sensor.h"

namespace bw::sensor {

Result<Admins> observeAdmins() { return Admins{}; }

}  // namespace bw::sensor
