/*
 * Takes one reading of every host figure into HostFigures and turns each failed read into an
 * absent value. busyRatio compares two such readings to give the busy share of processor time
 * between them.
 */
#include "collect/figures.h"

#include <algorithm>

namespace bw::collect {
namespace {

// Converts a Result into an optional, discarding the error.
template <class T>
std::optional<T> kept(Result<T> result) {
  if (!result) {
    return std::nullopt;
  }
  return std::move(*result);
}

}  // namespace

HostFigures ReadHostFigures(const Reader& reader, SysTime now) {
  HostFigures figures;
  figures.at = now;
  figures.logicalCpus = reader.logicalCpus();
  figures.ticksPerSecond = reader.ticksPerSecond();
  figures.cpu = kept(reader.cpuTimes());
  figures.load = kept(reader.loadAverage());
  figures.memory = kept(reader.virtualMemory());
  figures.swap = kept(reader.swapMemory());
  figures.disks = collectDisks(reader.partitions(), [&](const std::string& path) { return reader.diskUsage(path); });
  // Unreadable counters leave an empty list, not an absent value.
  if (auto interfaces = reader.interfaceCounters()) {
    figures.interfaces = std::move(*interfaces);
  }
  figures.sockets = kept(reader.socketCounts());
  figures.uptime = kept(reader.uptime());
  return figures;
}

std::optional<double> busyRatio(const CpuTimes& before, const CpuTimes& after) {
  // Example: busy going from 100 to 150 while total goes from 1000 to 1200 gives 50/200 = 0.25. If
  // busy grew by more than total, the clamp caps the ratio at 1.
  if (after.total <= before.total || after.busy < before.busy) {
    return std::nullopt;
  }
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  return std::clamp(busy / total, 0.0, 1.0);
}

}  // namespace bw::collect
