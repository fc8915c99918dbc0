#pragma once
// Periodic measurements of the machine: local samples for the history chart,
// aggregate samples for the baseline and the fleet, and the sampling loop
// that stores them and prunes old rows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "collect/baseline.h"
#include "collect/reader.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::applog {
class Throttle;
}

namespace bw::collect {

// The interval over which processor use is measured.
inline constexpr std::chrono::milliseconds kCpuInterval{200};

struct LocalSample {
  std::string time;
  double cpu = 0;
  double mem = 0;
  double disk = 0;
  std::optional<double> load1;
};

struct AggregateSample {
  std::string time;
  std::int64_t procs = 0;
  double cpu = 0;
  double mem = 0;
  double net = 0;
};

// The machine network rate's memory: the previous byte total and when it
// was read. One per process, shared by whoever takes aggregate samples.
class NetRate {
 public:
  // Stores `total` read at `at` and returns the rate since the previous
  // reading: 0 for the first one, after a decrease or under a second.
  double update(std::uint64_t total, SysTime at);
  // Drops the previous reading: the next update is a first reading.
  void forget();

 private:
  std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::optional<SysTime> at_;
};

// Share of non-idle time across all processors over `interval` (blocks for
// it), clamped to 0-100; 0 when unreadable.
double cpuPercent(const Reader& reader, std::chrono::milliseconds interval = kCpuInterval);
std::optional<double> loadAvg1(const Reader& reader);
// Bytes per second sent plus received on every interface since the previous
// call, read at `now`.
double machineNetBps(const Reader& reader, NetRate& rate, SysTime now);

// One sample, stamped with `clock`'s time before the processor is measured.
LocalSample Sample(const Reader& reader, const Clock& clock, std::chrono::milliseconds cpuInterval = kCpuInterval);
AggregateSample SampleAggregate(const Reader& reader, NetRate& rate, const Clock& clock,
                                std::chrono::milliseconds cpuInterval = kCpuInterval);

// What the sampling loop works with.
struct SamplingDeps {
  const Reader& reader;
  NetRate& rate;
  SampleStore& store;
  const config::Config& config;
  // The service's collection mode ("on-demand" or "background").
  std::function<std::string()> mode;
  // Sample times, the loop's rhythm and its waits.
  const Clock& clock = systemClock();
  // Where failed writes are logged, each cause at most once a minute; none:
  // not logged (the loop brings its own).
  applog::Throttle* failures = nullptr;
};

// Every `IntervalSeconds`: a local sample when the mode is "background" and
// consent is given, an aggregate sample when sampling locally or enrolled;
// every hour: prune rows older than `RetentionDays`. Returns when `ctx` is
// cancelled. Storage errors are ignored.
void collectLoop(const Context& ctx, const SamplingDeps& deps);
// The same with explicit periods.
void collectLoopEvery(const Context& ctx, const SamplingDeps& deps, std::chrono::milliseconds samplePeriod,
                      std::chrono::milliseconds prunePeriod, std::chrono::milliseconds cpuInterval = kCpuInterval);
// One sample tick of the loop.
void sampleTick(const SamplingDeps& deps, std::chrono::milliseconds cpuInterval = kCpuInterval);
// One prune of the loop.
void pruneTick(const SamplingDeps& deps, SysTime now);

// "from"/"to" of the history documents, RFC 3339 in UTC.
json::Record EncodeTimeWindow(SysTime from, SysTime to);
// The history activity document: the window and no entries.
json::Record HistoryActivity(SysTime from, SysTime to);
// The history document around the store's buckets (an array of samples).
json::Record HistoryResponse(SysTime from, SysTime to, std::int64_t stepSeconds, json::Record samples);

}  // namespace bw::collect
