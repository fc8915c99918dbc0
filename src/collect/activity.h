#pragma once
// The activity feed: when the machine last booted and which processes have
// used the most processor time over their lifetime.

#include <optional>
#include <string>
#include <vector>

#include "collect/reader.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::collect {

struct ActivityEntry {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Detail;
  std::string At;
  std::optional<double> Value;
};

struct ActivityResponse {
  std::string GeneratedAt;
  std::vector<ActivityEntry> Entries;
};

// The boot entry (when known) and the `limit` processes (0 or less: 12, at
// most 50) with the highest lifetime processor percentage.
ActivityResponse Activity(const Reader& reader, int limit, SysTime now);

// 100 x processor seconds / seconds since start; not divided by the number
// of processors. 0 when no time has passed.
double lifetimePercent(double cpuSeconds, double secondsSinceStart);

json::Record Encode(const ActivityEntry& entry);
json::Record Encode(const ActivityResponse& response);

}  // namespace bw::collect
