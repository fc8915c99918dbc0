#pragma once
// The Prometheus text exposition of "/v1/metrics": the request counts the
// router keeps, the figures an exposition is written from, and the writer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/figures.h"
#include "core/timefmt.h"

namespace bw::server {

struct Route;

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// How long one reading of the machine's figures serves scrapes: scrapes
// closer together than this answer the same host figures.
inline constexpr std::chrono::seconds kFiguresMaxAge{15};
// The route label of requests whose path no route matches.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// Requests the router answered, by route and status class ("2xx", ...).
// Counting is lock-free; the slots are fixed when the counts are made.
class RequestCounts {
 public:
  // One slot per row of `routes` plus one for unmatched paths.
  explicit RequestCounts(const std::vector<Route>& routes);

  // `route` null: no route matched. A status outside 100-599 is not counted.
  void count(const Route* route, int status);

  struct Row {
    std::string route;  // the route's path; prefix routes end in "{name}"
    std::string statusClass;
    std::uint64_t requests = 0;
  };
  // The slots counted at least once, in route-table order.
  [[nodiscard]] std::vector<Row> rows() const;

 private:
  static constexpr int kClasses = 5;
  const std::vector<Route>& routes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
};

// The agent's own figures, each left out when unknown.
struct AgentFigures {
  SysTime startedAt{};
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::int64_t> openDescriptors;
  std::optional<double> cpuSeconds;
  // Present while a fleet monitor runs.
  std::optional<std::int64_t> outboxEvents;
  std::optional<double> outboxOldestAgeSeconds;
  // Present when enrolled and the fleet has accepted one.
  std::optional<SysTime> lastCheckIn;
  std::optional<SysTime> lastHeartbeat;
  struct Watch {
    std::string name;
    std::string kind;  // "service" or "task"
    bool running = false;
  };
  // Watches whose state is known.
  std::vector<Watch> watches;
  bool isolated = false;
};

// Everything one exposition shows.
struct MetricsFigures {
  collect::HostFigures host;
  // Share of busy processor time since the reading before `host`.
  std::optional<double> busyRatio;
  std::optional<std::int64_t> processes;
  AgentFigures agent;
};

// The exposition text (format 0.0.4), one family after another.
std::string Exposition(const MetricsFigures& figures, const RequestCounts& requests);

}  // namespace bw::server
