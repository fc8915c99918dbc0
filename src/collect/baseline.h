#pragma once
// The hour-of-day baseline: the last ten minutes of aggregate samples
// against the same hour over the previous fourteen days, with deviations
// beyond 25 percent flagged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::collect {

// Averages of aggregate samples over a time range.
struct AggStats {
  double cpu = 0;
  double mem = 0;
  double net = 0;
  double procs = 0;
  std::int64_t count = 0;
};

// Where samples are kept: the history store, seen through the operations
// this component needs.
class SampleStore {
 public:
  virtual ~SampleStore() = default;
  virtual Result<void> Insert(const std::string& time, double cpu, double mem, double disk,
                              std::optional<double> load1) = 0;
  virtual Result<void> InsertAgg(const std::string& time, double cpu, double mem, double net, std::int64_t procs) = 0;
  virtual Result<void> Prune(SysTime cutoff) = 0;
  // Rows with from <= ts <= to; with hour >= 0 only rows in that local hour.
  virtual Result<AggStats> AggStat(SysTime from, SysTime to, int hour) = 0;
};

struct BaselineMetric {
  std::string Key;
  double Current = 0;
  double Usual = 0;
  double DeviationPercent = 0;
  bool Anomalous = false;
  std::string Direction = "normal";
  std::int64_t Samples = 0;
};

struct BaselineResponse {
  std::string GeneratedAt;
  int HourOfDay = 0;
  int WindowDays = 14;
  double Threshold = 0.25;
  std::vector<BaselineMetric> Metrics;
};

// `current` and `usual` in the order cpu, memory, network, processes, as
// of `now`.
BaselineResponse BuildBaseline(std::int64_t samples, int hour, const AggStats& current, const AggStats& usual,
                               SysTime now);
// Reads both averages from the store; its errors count as zero values.
BaselineResponse computeBaseline(SampleStore& store, SysTime now);

json::Record Encode(const BaselineResponse& response);

}  // namespace bw::collect
