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
  const double denominator = std::max(usual, floor);
  const double deviation = denominator > 0 ? (current - usual) / denominator * 100 : 0;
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

SysTime addLocalDays(SysTime t, int days) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t when = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return t + std::chrono::days(days);
  }
  local.tm_mday += days;
  local.tm_isdst = -1;  // the moved date decides its own daylight-saving time
  const std::time_t moved = std::mktime(&local);
  if (moved == static_cast<std::time_t>(-1)) {
    return t + std::chrono::days(days);
  }
  return SysTime{std::chrono::seconds(moved)} + (t - seconds);
}

int localHour(SysTime t) {
  const std::time_t when =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm local{};
  return ::localtime_r(&when, &local) != nullptr ? local.tm_hour : 0;
}

BaselineResponse BuildBaseline(std::int64_t samples, int hour, const AggStats& current, const AggStats& usual) {
  BaselineResponse response;
  response.GeneratedAt = nowISO();
  response.HourOfDay = hour;
  response.WindowDays = kWindowDays;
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
  const auto current = store.AggStat(tenMinutesAgo, now, -1).value_or(AggStats{});
  const auto usual = store.AggStat(addLocalDays(now, -kWindowDays), tenMinutesAgo, hour).value_or(AggStats{});
  return BuildBaseline(usual.count, hour, current, usual);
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
