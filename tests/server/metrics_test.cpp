// The exposition text and the request counts behind "/v1/metrics".

#include "server/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "server/routes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

using std::chrono::seconds;

// Looks a route up by its exact path in routeTable(); an unknown path throws std::logic_error, so
// the test stops instead of returning a reference to nothing.
const Route& routeAt(std::string_view path) {
  for (const Route& route : routeTable()) {
    if (route.path == path) {
      return route;
    }
  }
  throw std::logic_error("no route " + std::string(path));
}

// Fills every figure so that each metric family shows up. With ticksPerSecond 100, the CPU times
// {150, 1000} come out below as busy 150/100 = 1.5 and idle (1000 − 150)/100 = 8.5 seconds.
MetricsFigures fullFigures() {
  MetricsFigures f;
  f.host.at = SysTime(seconds(1'700'000'000));
  f.host.logicalCpus = 2;
  f.host.ticksPerSecond = 100;
  f.host.cpu = collect::CpuTimes{150, 1000};
  f.host.load = collect::LoadAverage{0.5, 0.25, 1};
  f.host.memory = collect::VirtualMemory{1000, 400, 600, 60};
  f.host.swap = collect::SwapMemory{2048, 1024};
  f.host.disks = {{"/", 100, 40, 60, 60}, {"/mnt/a \"b\" \\c\nd", 10, 5, 5, 50}};
  f.host.interfaces = {{"lo", 10, 1, 10, 1}, {"eth0", 500, 4, 250, 3}};
  f.host.sockets = std::map<std::pair<std::string, std::string>, std::int64_t>{{{"tcp", "LISTEN"}, 3},
                                                                               {{"udp6", "NONE"}, 1}};
  f.host.uptime = 12.5;
  f.busyRatio = 0.25;
  f.processes = 42;
  // The extra 500 ms shows up as the fraction in brackenwatch_agent_start_time_seconds
  // 1699999000.5.
  f.agent.startedAt = SysTime(seconds(1'699'999'000)) + std::chrono::milliseconds(500);
  f.agent.residentBytes = 4096;
  f.agent.openDescriptors = 9;
  f.agent.cpuSeconds = 1.5;
  f.agent.outboxEvents = 2;
  f.agent.outboxOldestAgeSeconds = 30;
  f.agent.lastCheckIn = SysTime(seconds(1'699'999'900));
  f.agent.lastHeartbeat = SysTime(seconds(1'699'999'960));
  // The backslash in the first name must be doubled in its label, and the false state is shown as
  // 0.
  f.agent.watches = {{"Spooler", "service", true}, {"\\Nightly", "task", false}};
  f.agent.isolated = true;
  return f;
}

// True when every line of `lines` appears in `text` as a whole line, in
// this order.
::testing::AssertionResult linesInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Splits on '\n'. When find returns npos, the rest becomes the last line and start jumps to the
  // end. A trailing newline therefore adds no empty line: "a\nb\n" gives {"a", "b"}.
  std::vector<std::string> all;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    all.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // Each search starts where the previous line was found, so the expected lines must appear in the
  // given order, with other lines allowed between them.
  auto at = all.begin();
  for (const auto& line : lines) {
    at = std::find(at, all.end(), line);
    if (at == all.end()) {
      return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << text;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Metrics, ExpositionNamesUnitsAndLabels) {
  // Five requests give four rows. The two 200s on /v1/health become one 2xx row counting 2. The
  // 404 on the prefix route is shown under its template "/v1/profile/preset/{name}". The null
  // route counts as "unmatched". The 401 is a 4xx.
  RequestCounts requests(routeTable());
  requests.count(&routeAt("/v1/health"), 200);
  requests.count(&routeAt("/v1/health"), 200);
  requests.count(&routeAt("/v1/profile/preset/"), 404);
  requests.count(nullptr, 404);
  requests.count(&routeAt("/v1/metrics"), 401);
  const std::string text = Exposition(fullFigures(), requests);
  EXPECT_TRUE(linesInOrder(
      text,
      {
          "# HELP brackenwatch_host_figures_timestamp_seconds When the host figures below were read, in Unix seconds.",
          "# TYPE brackenwatch_host_figures_timestamp_seconds gauge",
          "brackenwatch_host_figures_timestamp_seconds 1700000000",
          "brackenwatch_host_cpus 2",
          "# TYPE brackenwatch_host_cpu_seconds_total counter",
          "brackenwatch_host_cpu_seconds_total{mode=\"busy\"} 1.5",
          "brackenwatch_host_cpu_seconds_total{mode=\"idle\"} 8.5",
          "brackenwatch_host_cpu_busy_ratio 0.25",
          "brackenwatch_host_load1 0.5",
          "brackenwatch_host_load5 0.25",
          "brackenwatch_host_load15 1",
          "brackenwatch_host_memory_total_bytes 1000",
          "brackenwatch_host_memory_available_bytes 400",
          "brackenwatch_host_memory_used_bytes 600",
          "brackenwatch_host_swap_total_bytes 2048",
          "brackenwatch_host_swap_free_bytes 1024",
          "brackenwatch_host_filesystem_size_bytes{mountpoint=\"/\"} 100",
          "brackenwatch_host_filesystem_size_bytes{mountpoint=\"/mnt/a \\\"b\\\" \\\\c\\nd\"} 10",
          "brackenwatch_host_filesystem_free_bytes{mountpoint=\"/\"} 40",
          "brackenwatch_host_filesystem_used_bytes{mountpoint=\"/\"} 60",
          "# TYPE brackenwatch_host_network_receive_bytes_total counter",
          "brackenwatch_host_network_receive_bytes_total{interface=\"lo\"} 10",
          "brackenwatch_host_network_receive_bytes_total{interface=\"eth0\"} 500",
          "brackenwatch_host_network_transmit_bytes_total{interface=\"eth0\"} 250",
          "brackenwatch_host_network_receive_packets_total{interface=\"eth0\"} 4",
          "brackenwatch_host_network_transmit_packets_total{interface=\"eth0\"} 3",
          "brackenwatch_host_processes 42",
          "brackenwatch_host_sockets{protocol=\"tcp\",state=\"LISTEN\"} 3",
          "brackenwatch_host_sockets{protocol=\"udp6\",state=\"NONE\"} 1",
          "brackenwatch_host_uptime_seconds 12.5",
          "brackenwatch_agent_build_info{version=\"0.6.0\",protocol=\"2\"} 1",
          "brackenwatch_agent_start_time_seconds 1699999000.5",
          "brackenwatch_agent_resident_memory_bytes 4096",
          "brackenwatch_agent_open_fds 9",
          "# TYPE brackenwatch_agent_cpu_seconds_total counter",
          "brackenwatch_agent_cpu_seconds_total 1.5",
          "brackenwatch_agent_outbox_events 2",
          "brackenwatch_agent_outbox_oldest_event_age_seconds 30",
          "brackenwatch_agent_last_checkin_timestamp_seconds 1699999900",
          "brackenwatch_agent_last_heartbeat_timestamp_seconds 1699999960",
          "brackenwatch_agent_health_watch_up{watch=\"Spooler\",kind=\"service\"} 1",
          "brackenwatch_agent_health_watch_up{watch=\"\\\\Nightly\",kind=\"task\"} 0",
          "brackenwatch_agent_isolation_armed 1",
          "# TYPE brackenwatch_agent_http_requests_total counter",
          "brackenwatch_agent_http_requests_total{route=\"/v1/health\",code=\"2xx\"} 2",
          "brackenwatch_agent_http_requests_total{route=\"/v1/profile/preset/{name}\",code=\"4xx\"} 1",
          "brackenwatch_agent_http_requests_total{route=\"/v1/metrics\",code=\"4xx\"} 1",
          "brackenwatch_agent_http_requests_total{route=\"unmatched\",code=\"4xx\"} 1",
      }));
  // The last sample line must also end with a newline.
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(Metrics, UnknownFiguresAreLeftOut) {
  MetricsFigures figures;  // nothing read, not enrolled, no monitor, no watches
  // Only the CPU count is set; every other figure stays unread.
  figures.host.logicalCpus = 1;
  const std::string text = Exposition(figures, RequestCounts(routeTable()));
  // These are substrings, checked anywhere in the text, HELP and TYPE lines included. So each one
  // missing means no line at all mentions that family. The request counter is absent too, because
  // no request was counted.
  for (const char* absent :
       {"cpu_seconds_total", "busy_ratio", "load1", "memory_", "swap_", "filesystem_", "network_", "processes",
        "sockets", "uptime", "resident_memory", "open_fds", "outbox", "last_checkin", "last_heartbeat",
        "health_watch_up", "http_requests_total"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  // Both lines are written even with default figures. The leading "\n" pins each match to the
  // start of a line.
  EXPECT_NE(text.find("\nbrackenwatch_agent_isolation_armed 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbrackenwatch_agent_build_info{"), std::string::npos) << text;
}

TEST(Metrics, RequestCountsBySlot) {
  RequestCounts requests(routeTable());
  const Route outside{"/elsewhere", Route::Match::exact, Route::Access::open, Route::Methods::get, nullptr};
  // Statuses outside 100..599 are dropped: 99, 600, 0 and -1 leave no row.
  for (const int status : {99, 600, 0, -1}) {
    requests.count(nullptr, status);  // not a status: not counted
  }
  // A route that is not one of the table's rows is counted as "unmatched", just like a null route.
  requests.count(&outside, 500);  // not a row of the table: unmatched
  // The bounds fall into their own classes: 100 is 1xx and 599 is 5xx.
  requests.count(&routeAt("/"), 100);
  requests.count(&routeAt("/"), 302);
  requests.count(&routeAt("/v1/history"), 599);
  std::vector<std::string> rows;
  for (const auto& row : requests.rows()) {
    rows.push_back(row.route + " " + row.statusClass + " " + std::to_string(row.requests));
  }
  // The rows follow the table's order, one per route and status class that has a count.
  // "unmatched" comes last.
  EXPECT_EQ(rows, (std::vector<std::string>{"/ 1xx 1", "/ 3xx 1", "/v1/history 5xx 1", "unmatched 5xx 1"}));
}

// Writes a full exposition to a temporary file and pipes it into promtool's "check metrics"
// through /bin/sh. The test is skipped where promtool is absent.
TEST(Metrics, PromtoolAcceptsTheExposition) {
  const std::filesystem::path promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  RequestCounts requests(routeTable());
  requests.count(&routeAt("/v1/metrics"), 200);
  requests.count(nullptr, 404);
  testing::TempDir dir;
  testing::writeText(dir / "metrics.txt", Exposition(fullFigures(), requests));
  const auto checked =
      testing::run("/bin/sh", {"-c", promtool.string() + " check metrics < " + (dir / "metrics.txt").string()});
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  // Beyond a zero exit status, any output at all on either stream fails the test.
  EXPECT_EQ(checked.out + checked.err, "") << "promtool found problems";
}

}  // namespace
}  // namespace bw::server
