#pragma once
// One reading of the machine's figures for the metrics exposition: processor
// time, load, memory and swap, the disks of the diagnostics document,
// interface counters, socket counts and uptime. Every figure comes from the
// same reader as the documents; an unreadable one is left out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/facts.h"
#include "collect/reader.h"
#include "core/timefmt.h"

namespace bw::collect {

struct HostFigures {
  SysTime at{};  // when the figures were read
  int logicalCpus = 0;
  double ticksPerSecond = 100;
  std::optional<CpuTimes> cpu;
  std::optional<LoadAverage> load;
  std::optional<VirtualMemory> memory;
  std::optional<SwapMemory> swap;
  std::vector<Disk> disks;  // as in the diagnostics document
  std::vector<InterfaceCounters> interfaces;
  // (protocol, state) -> sockets; absent when no socket table is readable.
  std::optional<std::map<std::pair<std::string, std::string>, std::int64_t>> sockets;
  std::optional<double> uptime;
};

// Reads every figure once, stamped `now`.
HostFigures ReadHostFigures(const Reader& reader, SysTime now);

// Share of non-idle processor time between two readings of the processor
// counters, 0-1; nothing when no time passed or a counter went back.
std::optional<double> busyRatio(const CpuTimes& before, const CpuTimes& after);

}  // namespace bw::collect
