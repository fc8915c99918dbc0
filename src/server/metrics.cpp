/*
 * Builds the text of a metrics scrape in the Prometheus exposition format from host figures, agent
 * figures and per-route request counts. Writer appends everything to one string: family writes the
 * HELP and TYPE lines and remembers the name, and each sample after it writes one line under that
 * name, so samples must follow their own family call. writeHost and writeAgent add most families
 * only when their figure is present, so a missing reading leaves no line at all. RequestCounts
 * keeps a grid of atomic counters by route and status class that Exposition turns into the last
 * family.
 */
#include "server/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "core/build_info.h"
#include "server/routes.h"

namespace bw::server {
namespace {

// Views only; they must stay valid until the sample call that takes them returns.
struct Label {
  std::string_view name;
  std::string_view value;
};

// Writes families one after another: a family's HELP and TYPE lines, then
// its samples.
class Writer {
 public:
  // name_ keeps a view of `name`, so the caller's string must outlive the samples that follow;
  // every caller here passes a literal or a static table entry.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }

  // Doubles go through number for the special values; the integer overloads print the value in
  // full decimal.
  void sample(std::initializer_list<Label> labels, double value) { sampleIn(name_, labels, number(value)); }
  void sample(std::initializer_list<Label> labels, std::uint64_t value) {
    sampleIn(name_, labels, fmt::format("{}", value));
  }
  void sample(std::initializer_list<Label> labels, std::int64_t value) {
    sampleIn(name_, labels, fmt::format("{}", value));
  }

  // A family of one sample without labels.
  template <class T>
  void single(std::string_view name, std::string_view type, std::string_view help, T value) {
    family(name, type, help);
    sample({}, value);
  }

  // Moves the text out, so it is meant to be called once, at the end.
  std::string take() { return std::move(out_); }

 private:
  // NaN and the infinities are spelled the way the exposition format reads them, since fmt would
  // write them differently.
  static std::string number(double value) {
    if (std::isnan(value)) {
      return "NaN";
    }
    if (std::isinf(value)) {
      return value > 0 ? "+Inf" : "-Inf";
    }
    return fmt::format("{}", value);
  }

  // For example, labels {mode, busy} and value "3.5" give the line
  // `brackenwatch_host_cpu_seconds_total{mode="busy"} 3.5`; only label values are escaped, not
  // label names.
  void sampleIn(std::string_view name, std::initializer_list<Label> labels, const std::string& value) {
    out_ += name;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const Label& label : labels) {
        if (!first) {
          out_ += ',';
        }
        first = false;
        out_ += label.name;
        out_ += "=\"";
        escapeInto(label.value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  // Backslash, double quote and newline are the three characters the format escapes inside a label
  // value; every other byte is copied as it is.
  void escapeInto(std::string_view value) {
    for (const char c : value) {
      switch (c) {
        case '\\':
          out_ += "\\\\";
          break;
        case '"':
          out_ += "\\\"";
          break;
        case '\n':
          out_ += "\\n";
          break;
        default:
          out_ += c;
      }
    }
  }

  std::string out_;
  std::string_view name_;
};

// Fractional seconds since the epoch, e.g. 1.5 s after the epoch gives 1.5.
double unixSecondsOf(SysTime at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The index must be 0 to 4 (status class minus one); nothing checks the bound.
std::string_view statusClassName(int index) {
  static constexpr std::string_view kNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  return kNames[index];
}

void writeHost(Writer& w, const MetricsFigures& figures) {
  const collect::HostFigures& host = figures.host;
  w.single("brackenwatch_host_figures_timestamp_seconds", "gauge",
           "When the host figures below were read, in Unix seconds.", unixSecondsOf(host.at));
  w.single("brackenwatch_host_cpus", "gauge", "Logical processors the agent may run on.",
           static_cast<std::int64_t>(host.logicalCpus));
  // The tick rate is checked because it is the divisor of both samples.
  if (host.cpu && host.ticksPerSecond > 0) {
    w.family("brackenwatch_host_cpu_seconds_total", "counter",
             "Processor time of all processors since boot, busy or idle.");
    const double busy = static_cast<double>(host.cpu->busy) / host.ticksPerSecond;
    // busy is clamped to total so a busy count above the total gives idle 0; e.g. busy 900, total
    // 1000 at 100 ticks per second gives busy 9 s and idle 1 s.
    const double idle = static_cast<double>(host.cpu->total - std::min(host.cpu->busy, host.cpu->total)) /
                        host.ticksPerSecond;
    w.sample({{"mode", "busy"}}, busy);
    w.sample({{"mode", "idle"}}, idle);
  }
  if (figures.busyRatio) {
    w.single("brackenwatch_host_cpu_busy_ratio", "gauge",
             "Share of busy processor time between the last two readings of the host figures (0-1).",
             *figures.busyRatio);
  }
  if (host.load) {
    w.single("brackenwatch_host_load1", "gauge", "1-minute load average.", host.load->one);
    w.single("brackenwatch_host_load5", "gauge", "5-minute load average.", host.load->five);
    w.single("brackenwatch_host_load15", "gauge", "15-minute load average.", host.load->fifteen);
  }
  if (host.memory) {
    w.single("brackenwatch_host_memory_total_bytes", "gauge", "Physical memory.", host.memory->total);
    w.single("brackenwatch_host_memory_available_bytes", "gauge",
             "Memory available for new work without swapping.", host.memory->available);
    w.single("brackenwatch_host_memory_used_bytes", "gauge", "Physical memory minus available memory.",
             host.memory->used);
  }
  if (host.swap) {
    w.single("brackenwatch_host_swap_total_bytes", "gauge", "Swap space.", host.swap->total);
    w.single("brackenwatch_host_swap_free_bytes", "gauge", "Unused swap space.", host.swap->free);
  }
  if (!host.disks.empty()) {
    // Each family loops over the disks separately because a family's samples have to follow its
    // own HELP and TYPE lines.
    w.family("brackenwatch_host_filesystem_size_bytes", "gauge", "Size of each mounted physical file system.");
    for (const auto& disk : host.disks) {
      w.sample({{"mountpoint", disk.Mount}}, disk.TotalBytes);
    }
    w.family("brackenwatch_host_filesystem_free_bytes", "gauge",
             "Space of each mounted physical file system available to unprivileged users.");
    for (const auto& disk : host.disks) {
      w.sample({{"mountpoint", disk.Mount}}, disk.FreeBytes);
    }
    w.family("brackenwatch_host_filesystem_used_bytes", "gauge", "Used space of each mounted physical file system.");
    for (const auto& disk : host.disks) {
      w.sample({{"mountpoint", disk.Mount}}, disk.UsedBytes);
    }
  }
  if (!host.interfaces.empty()) {
    // Pointers to members let one loop write the four interface families from the same counters
    // struct.
    const struct {
      std::string_view name;
      std::string_view help;
      std::uint64_t collect::InterfaceCounters::*field;
    } counters[] = {
        {"brackenwatch_host_network_receive_bytes_total", "Bytes received by each interface.",
         &collect::InterfaceCounters::receivedBytes},
        {"brackenwatch_host_network_transmit_bytes_total", "Bytes sent by each interface.",
         &collect::InterfaceCounters::sentBytes},
        {"brackenwatch_host_network_receive_packets_total", "Packets received by each interface.",
         &collect::InterfaceCounters::receivedPackets},
        {"brackenwatch_host_network_transmit_packets_total", "Packets sent by each interface.",
         &collect::InterfaceCounters::sentPackets},
    };
    for (const auto& counter : counters) {
      w.family(counter.name, "counter", counter.help);
      for (const auto& iface : host.interfaces) {
        w.sample({{"interface", iface.name}}, iface.*counter.field);
      }
    }
  }
  if (figures.processes) {
    w.single("brackenwatch_host_processes", "gauge", "Processes on the host.", *figures.processes);
  }
  if (host.sockets) {
    w.family("brackenwatch_host_sockets", "gauge", "TCP and UDP sockets by protocol and state.");
    for (const auto& [key, count] : *host.sockets) {
      // Each socket key is a (protocol, state) pair and becomes two labels.
      w.sample({{"protocol", key.first}, {"state", key.second}}, count);
    }
  }
  if (host.uptime) {
    w.single("brackenwatch_host_uptime_seconds", "gauge", "Time since the host booted.", *host.uptime);
  }
}

void writeAgent(Writer& w, const AgentFigures& agent) {
  w.family("brackenwatch_agent_build_info", "gauge", "The agent's version and protocol number; always 1.");
  // The protocol is turned into a local string because label values are views and need storage
  // that outlives the sample call.
  const std::string protocol = std::to_string(build::kProtocol);
  w.sample({{"version", build::kAgentVersion}, {"protocol", protocol}}, std::int64_t{1});
  w.single("brackenwatch_agent_start_time_seconds", "gauge", "When the agent's service started, in Unix seconds.",
           unixSecondsOf(agent.startedAt));
  if (agent.residentBytes) {
    w.single("brackenwatch_agent_resident_memory_bytes", "gauge", "The agent's resident memory.",
             *agent.residentBytes);
  }
  if (agent.openDescriptors) {
    w.single("brackenwatch_agent_open_fds", "gauge", "File descriptors the agent holds open.",
             *agent.openDescriptors);
  }
  if (agent.cpuSeconds) {
    w.single("brackenwatch_agent_cpu_seconds_total", "counter", "Processor time the agent used, user and system.",
             *agent.cpuSeconds);
  }
  if (agent.outboxEvents) {
    w.single("brackenwatch_agent_outbox_events", "gauge", "Events waiting in the outbox for the fleet.",
             *agent.outboxEvents);
  }
  if (agent.outboxOldestAgeSeconds) {
    w.single("brackenwatch_agent_outbox_oldest_event_age_seconds", "gauge",
             "Age of the oldest event waiting in the outbox.", *agent.outboxOldestAgeSeconds);
  }
  if (agent.lastCheckIn) {
    w.single("brackenwatch_agent_last_checkin_timestamp_seconds", "gauge",
             "When the fleet last accepted a check-in, in Unix seconds.", unixSecondsOf(*agent.lastCheckIn));
  }
  if (agent.lastHeartbeat) {
    w.single("brackenwatch_agent_last_heartbeat_timestamp_seconds", "gauge",
             "When the fleet last accepted a heartbeat, in Unix seconds.", unixSecondsOf(*agent.lastHeartbeat));
  }
  if (!agent.watches.empty()) {
    w.family("brackenwatch_agent_health_watch_up", "gauge",
             "Each watched service or task whose state is known: 1 running, 0 not running.");
    for (const auto& watch : agent.watches) {
      w.sample({{"watch", watch.name}, {"kind", watch.kind}}, std::int64_t{watch.running ? 1 : 0});
    }
  }
  // Written on every scrape, unlike the optional figures above, so a 0 means isolation is not in
  // force rather than unknown.
  w.single("brackenwatch_agent_isolation_armed", "gauge", "1 while host isolation is in force, else 0.",
           std::int64_t{agent.isolated ? 1 : 0});
}

}  // namespace

// One row of kClasses counters per route plus one extra row for unmatched requests; array
// make_unique value-initializes them, so every count starts at zero.
RequestCounts::RequestCounts(const std::vector<Route>& routes)
    : routes_(routes), counts_(std::make_unique<std::atomic<std::uint64_t>[]>((routes.size() + 1) * kClasses)) {}

// A route maps to its row by its offset from routes_.data(), so the pointer must come from
// routes_'s own storage.
void RequestCounts::count(const Route* route, int status) {
  // Statuses outside 100 to 599 have no class and are not counted.
  if (status < 100 || status > 599) {
    return;
  }
  // A null route, or a pointer whose offset falls outside the routes, is counted in the unmatched
  // row.
  std::size_t slot = routes_.size();
  if (route != nullptr) {
    slot = static_cast<std::size_t>(route - routes_.data());
    if (slot >= routes_.size()) {
      slot = routes_.size();
    }
  }
  // For example, status 404 on the route at index 1 adds to cell 1 * kClasses + 3, the 4xx cell;
  // relaxed ordering is enough since each counter stands alone.
  counts_[slot * kClasses + static_cast<std::size_t>(status / 100 - 1)].fetch_add(1, std::memory_order_relaxed);
}

// Cells still at zero are skipped, so a route never requested adds no line.
std::vector<RequestCounts::Row> RequestCounts::rows() const {
  std::vector<Row> out;
  for (std::size_t slot = 0; slot <= routes_.size(); ++slot) {
    for (int statusClass = 0; statusClass < kClasses; ++statusClass) {
      const std::uint64_t requests = counts_[slot * kClasses + statusClass].load(std::memory_order_relaxed);
      if (requests == 0) {
        continue;
      }
      std::string route(kUnmatchedRoute);
      if (slot < routes_.size()) {
        const Route& row = routes_[slot];
        route = std::string(row.path);
        // Prefix routes get "{name}" appended, so a prefix path such as "/x/" is reported as
        // "/x/{name}" for all the names under it.
        if (row.match == Route::Match::prefix) {
          route += "{name}";
        }
      }
      out.push_back(Row{std::move(route), std::string(statusClassName(statusClass)), requests});
    }
  }
  return out;
}

// Families come out in a fixed order: host, then agent, then requests, the last omitted when no
// request has been counted.
std::string Exposition(const MetricsFigures& figures, const RequestCounts& requests) {
  Writer w;
  writeHost(w, figures);
  writeAgent(w, figures.agent);
  const auto rows = requests.rows();
  if (!rows.empty()) {
    w.family("brackenwatch_agent_http_requests_total", "counter",
             "Requests the local API answered, by route and status class.");
    for (const auto& row : rows) {
      w.sample({{"route", row.route}, {"code", row.statusClass}}, row.requests);
    }
  }
  return w.take();
}

}  // namespace bw::server
