// The agent built without the dashboard (BW_DASHBOARD=OFF): no assets, and
// "/dashboard" answers as any unknown path does.
#include "dashboard/dashboard.h"

namespace bw::dashboard {

std::span<const Asset> assets() { return {}; }

}  // namespace bw::dashboard
