/*
 * Takes local and aggregate samples of processor, memory, disk, network and process count through
 * a Reader, and writes them to a SampleStore on a timed loop. The same loop prunes old rows, and
 * the file also shapes the history JSON documents. collectLoopEvery waits on the clock until the
 * next sample or prune is due, then calls sampleTick or pruneTick. sampleTick decides from the
 * mode, consent and enrollment which samples to take. NetRate keeps the previous network byte
 * total between aggregate samples, so each call yields a rate; failed writes pass through a
 * Throttle before reaching the log.
 */
#include "collect/collect.h"

#include <algorithm>
#include <thread>

#include "applog/applog.h"
#include "collect/facts.h"

namespace bw::collect {
namespace {

double memoryPercent(const Reader& reader) {
  auto memory = reader.virtualMemory();
  // An unreadable memory reading counts as 0 percent.
  return memory ? clampPercent(memory->usedPercent) : 0;
}

}  // namespace

void NetRate::forget() {
  std::lock_guard guard(mutex_);
  total_ = 0;
  at_.reset();
}

double NetRate::update(std::uint64_t total, SysTime at) {
  std::lock_guard guard(mutex_);
  // The new reading is stored even when no rate is returned, so the next call measures from this
  // one.
  const auto previousTotal = total_;
  const auto previousAt = at_;
  total_ = total;
  at_ = at;
  // A smaller total than before gives 0 rather than wrapping the unsigned subtraction.
  if (!previousAt || total < previousTotal) {
    return 0;
  }
  const double elapsed = std::chrono::duration<double>(at - *previousAt).count();
  // Readings under a second apart give 0. Example: 5,000,000 more bytes after 10 s is 500,000
  // bytes per second.
  if (elapsed < 1) {
    return 0;
  }
  return static_cast<double>(total - previousTotal) / elapsed;
}

double cpuPercent(const Reader& reader, std::chrono::milliseconds interval) {
  const auto before = reader.cpuTimes();
  std::this_thread::sleep_for(interval);
  const auto after = reader.cpuTimes();
  // Both readings must exist, total must grow and busy must not shrink; otherwise the result is 0
  // rather than a negative share or a division by zero. Example: 300 more busy ticks out of 1000
  // more total ticks is 30 percent.
  if (!before || !after || after->total <= before->total || after->busy < before->busy) {
    return 0;
  }
  const double busy = static_cast<double>(after->busy - before->busy);
  return clampPercent(busy / static_cast<double>(after->total - before->total) * 100);
}

std::optional<double> loadAvg1(const Reader& reader) {
  auto load = reader.loadAverage();
  if (!load) {
    return std::nullopt;
  }
  return load->one;
}

double machineNetBps(const Reader& reader, NetRate& rate, SysTime now) {
  const auto counters = reader.netCounters();
  const std::uint64_t total = counters ? counters->sent + counters->received : 0;
  if (!counters) {
    // An unreadable read is no reading: stored as a total of 0 it would make
    // the next rate the whole count since boot.
    rate.forget();
    return 0;
  }
  return rate.update(total, now);
}

LocalSample Sample(const Reader& reader, const Clock& clock, std::chrono::milliseconds cpuInterval) {
  LocalSample sample;
  sample.mem = memoryPercent(reader);
  // Disk stays 0 when the root file system can't be read.
  if (auto root = reader.diskUsage("/")) {
    sample.disk = clampPercent(root->usedPercent);
  }
  sample.time = formatRFC3339(clock.now());
  sample.cpu = cpuPercent(reader, cpuInterval);
  sample.load1 = loadAvg1(reader);
  return sample;
}

AggregateSample SampleAggregate(const Reader& reader, NetRate& rate, const Clock& clock,
                                std::chrono::milliseconds cpuInterval) {
  AggregateSample sample;
  sample.mem = memoryPercent(reader);
  if (auto pids = reader.pids()) {
    sample.procs = static_cast<std::int64_t>(pids->size());
  }
  sample.time = formatRFC3339(clock.now());
  sample.cpu = cpuPercent(reader, cpuInterval);
  // The network rate is read after the processor interval, with a fresh clock reading rather than
  // the sample's stamp.
  sample.net = machineNetBps(reader, rate, clock.now());
  return sample;
}

namespace {

// A failed write of the loop goes on to the next tick; the log hears of each
// cause at most once a minute (a full disk fails every tick).
void noteFailure(const SamplingDeps& deps, Result<void> done, std::string_view what) {
  // Successful writes log nothing, and neither do deps without a throttle.
  if (done || deps.failures == nullptr) {
    return;
  }
  const std::string cause = done.error().message();
  // The key given to the throttle pairs the action with the error message.
  if (deps.failures->allow(std::string(what) + ": " + cause, deps.clock.steady())) {
    applog::error("sampling: {} failed: {}", what, cause);
  }
}

}  // namespace

void sampleTick(const SamplingDeps& deps, std::chrono::milliseconds cpuInterval) {
  const auto config = deps.config.view();
  // Local samples need both background mode and consent. The config view is taken once, so these
  // checks and the enrollment check see the same record.
  const bool local = deps.mode() == config::kModeBackground && config::HasConsent(*config);
  if (local) {
    const auto s = Sample(deps.reader, deps.clock, cpuInterval);
    noteFailure(deps, deps.store.Insert(s.time, s.cpu, s.mem, s.disk, s.load1), "store a local sample");
  }
  // An enrolled machine takes aggregate samples even in on-demand mode or without consent.
  if (local || config::IsEnrolled(*config)) {
    const auto a = SampleAggregate(deps.reader, deps.rate, deps.clock, cpuInterval);
    noteFailure(deps, deps.store.InsertAgg(a.time, a.cpu, a.mem, a.net, a.procs), "store an aggregate sample");
  }
}

void pruneTick(const SamplingDeps& deps, SysTime now) {
  // A retention of 0 or less falls back to the default. The day count is capped at 1,000,000
  // before the int cast, so a huge setting can't overflow.
  std::int64_t days = deps.config.view()->RetentionDays;
  if (days <= 0) {
    days = config::kDefaultRetentionDays;
  }
  noteFailure(deps, deps.store.Prune(addLocalDays(now, -static_cast<int>(std::min<std::int64_t>(days, 1000000)))),
              "prune the history");
}

void collectLoopEvery(const Context& ctx, const SamplingDeps& given, std::chrono::milliseconds samplePeriod,
                      std::chrono::milliseconds prunePeriod, std::chrono::milliseconds cpuInterval) {
  applog::Throttle failures;
  // This copy lets the loop supply its own throttle without changing the caller's deps.
  SamplingDeps deps = given;
  if (deps.failures == nullptr) {
    deps.failures = &failures;
  }
  const Clock& clock = deps.clock;
  // Both schedules start one period after the loop starts, so no sample or prune happens at
  // start-up.
  auto nextSample = clock.steady() + samplePeriod;
  auto nextPrune = clock.steady() + prunePeriod;
  while (true) {
    const auto due = std::min(nextSample, nextPrune);
    // A due time already passed waits zero instead of a negative duration; a true result from
    // waitFor ends the loop.
    if (clock.waitFor(ctx, std::max(SteadyTime::duration::zero(), due - clock.steady()))) {
      return;
    }
    const auto now = clock.steady();
    if (now >= nextSample) {
      sampleTick(deps, cpuInterval);
      // A tick that overran its period drops the missed ticks.
      do {
        // Example: with a 60 s period, a tick due at 0 s that ends at 130 s moves nextSample
        // through 60 s and 120 s to 180 s.
        nextSample += samplePeriod;
      } while (nextSample <= clock.steady());
    }
    if (now >= nextPrune) {
      // The prune cutoff uses wall-clock time because Prune takes a SysTime, while scheduling
      // stays on the steady clock.
      pruneTick(deps, clock.now());
      do {
        nextPrune += prunePeriod;
      } while (nextPrune <= clock.steady());
    }
  }
}

void collectLoop(const Context& ctx, const SamplingDeps& deps) {
  std::int64_t interval = deps.config.view()->IntervalSeconds;
  if (interval <= 0) {
    interval = config::kDefaultIntervalSeconds;
  }
  // Samples every IntervalSeconds (the default when 0 or less) and prunes every hour, with the
  // default processor interval.
  collectLoopEvery(ctx, deps, std::chrono::seconds(interval), std::chrono::seconds(3600));
}

json::Record EncodeTimeWindow(SysTime from, SysTime to) {
  json::Record window = json::Record::object();
  window["from"] = formatRFC3339(from);
  window["to"] = formatRFC3339(to);
  return window;
}

json::Record HistoryActivity(SysTime from, SysTime to) {
  json::Record out = json::Record::object();
  out["range"] = EncodeTimeWindow(from, to);
  out["entries"] = json::Record::array();
  return out;
}

json::Record HistoryResponse(SysTime from, SysTime to, std::int64_t stepSeconds, json::Record samples) {
  json::Record out = json::Record::object();
  out["range"] = EncodeTimeWindow(from, to);
  out["stepSeconds"] = stepSeconds;
  // A samples value that is not an array is replaced by an empty array, so the document always
  // holds an array.
  out["samples"] = samples.is_array() ? std::move(samples) : json::Record::array();
  return out;
}

}  // namespace bw::collect
