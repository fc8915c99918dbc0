#pragma once
// The per-process network monitor: cumulative bytes sent and received per
// process. Linux offers it no source, so it reports itself unavailable and
// its totals are always empty; the process inventory and the health
// document ask it all the same.

#include <cstdint>
#include <unordered_map>

namespace bw::netmon {

struct Counters {
  std::uint64_t Up = 0;    // bytes sent
  std::uint64_t Down = 0;  // bytes received
};

using CounterMap = std::unordered_map<std::uint32_t, Counters>;

// Whether a source feeds the counters.
bool Available();
// A copy of the counters by process ID, taken under the read lock.
CounterMap Totals();

}  // namespace bw::netmon
