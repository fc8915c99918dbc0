/*
 * Compares the last ten minutes of aggregate averages with the same local hour over the previous
 * fourteen days, and flags metrics that differ by more than 25 percent. computeBaseline asks the
 * store for both averages and hands them to BuildBaseline. BuildBaseline judges cpu, memory,
 * network and processes, each against its own floor. Encode turns the response into a JSON record.
 */
#include "collect/baseline.h"

#include <time.h>

#include <algorithm>

#include "collect/facts.h"

namespace bw::collect {
namespace {

constexpr double kThresholdPercent = 25;
constexpr int kWindowDays = 14;

BaselineMetric judge(const char* key, double current, double usual, double floor, std::int64_t samples) {
  BaselineMetric metric;
  metric.Key = key;
  // The floor keeps a tiny usual value from inflating the deviation and decides whether a metric
  // is large enough to judge. Example: cpu usual 1, current 4, floor 5 gives (4-1)/5*100 = 60
  // percent, yet neither value reaches 5, so the metric stays normal.
  const double denominator = std::max(usual, floor);
  const double deviation = denominator > 0 ? (current - usual) / denominator * 100 : 0;
  // Fewer than three historical samples never flag, whatever the deviation.
  if (samples >= 3 && (current >= floor || usual >= floor)) {
    if (deviation > kThresholdPercent) {
      metric.Direction = "above";
      metric.Anomalous = true;
    } else if (deviation < -kThresholdPercent) {
      metric.Direction = "below";
      metric.Anomalous = true;
    }
  }
  metric.Current = round1(current);
  metric.Usual = round1(usual);
  metric.DeviationPercent = round1(deviation);
  metric.Samples = samples;
  return metric;
}

}  // namespace

BaselineResponse BuildBaseline(std::int64_t samples, int hour, const AggStats& current, const AggStats& usual,
                               SysTime now) {
  BaselineResponse response;
  response.GeneratedAt = formatRFC3339(now);
  response.HourOfDay = hour;
  response.WindowDays = kWindowDays;
  // Threshold is reported as a fraction, while kThresholdPercent is compared against the deviation
  // in percent.
  response.Threshold = 0.25;
  response.Metrics = {
      judge("cpu", current.cpu, usual.cpu, 5, samples),
      judge("memory", current.mem, usual.mem, 5, samples),
      judge("network", current.net, usual.net, 50000, samples),
      judge("processes", current.procs, usual.procs, 20, samples),
  };
  return response;
}

BaselineResponse computeBaseline(SampleStore& store, SysTime now) {
  const int hour = localHour(now);
  const auto tenMinutesAgo = now - std::chrono::minutes(10);
  // Hour -1 takes every row of the last ten minutes; a store error becomes zero averages with
  // count 0.
  const auto current = store.AggStat(tenMinutesAgo, now, -1).value_or(AggStats{});
  // The usual window ends where the current one begins, and since both ranges are inclusive they
  // share that instant; only rows in the current local hour are averaged.
  const auto usual = store.AggStat(addLocalDays(now, -kWindowDays), tenMinutesAgo, hour).value_or(AggStats{});
  // The sample count that gates flagging is the historical count, not the current one.
  return BuildBaseline(usual.count, hour, current, usual, now);
}

json::Record Encode(const BaselineResponse& response) {
  json::Record metrics = json::Record::array();
  for (const auto& m : response.Metrics) {
    json::Record entry = json::Record::object();
    entry["key"] = m.Key;
    entry["current"] = m.Current;
    entry["usual"] = m.Usual;
    entry["deviationPercent"] = m.DeviationPercent;
    entry["anomalous"] = m.Anomalous;
    entry["direction"] = m.Direction;
    entry["samples"] = m.Samples;
    metrics.push_back(std::move(entry));
  }
  json::Record out = json::Record::object();
  out["generatedAt"] = response.GeneratedAt;
  out["hourOfDay"] = response.HourOfDay;
  out["windowDays"] = response.WindowDays;
  out["threshold"] = response.Threshold;
  out["metrics"] = std::move(metrics);
  return out;
}

}  // namespace bw::collect
