#pragma once
// The live process a directive aims at, as the system-metrics reader sees
// it: the guard compares its creation time with the one the fleet signed.

#include <cstdint>
#include <functional>
#include <string>

#include "collect/reader.h"

namespace bw::command {

struct ObservedProcess {
  bool Found = false;
  // Milliseconds since the Unix epoch, derived as the process inventory
  // derives it (boot time plus the start ticks); 0 when unreadable.
  std::int64_t CreatedMs = 0;
  std::string Name;     // the inventory's name; empty when unreadable
  std::string ExePath;  // empty when unreadable
  std::string Publisher;  // always empty on this platform
};

// From a pid to the live process.
using TargetResolver = std::function<ObservedProcess(std::int64_t pid)>;

// The process `pid` under the reader's /proc. A pid outside the kernel's
// range or without a process folder is not found; a process whose figures
// cannot be read is found with those figures left empty.
ObservedProcess ResolveTarget(const collect::Reader& reader, std::int64_t pid);

}  // namespace bw::command
