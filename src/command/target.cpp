/*
 * Looks up a pid under the reader's proc folder and fills an ObservedProcess with what can be
 * read. An existing process folder marks the process found, and the creation time, name and
 * executable path are filled one by one, each left empty when its read fails.
 */
#include "command/target.h"

#include <sys/stat.h>

#include <limits>

#include "collect/process.h"

namespace bw::command {

ObservedProcess ResolveTarget(const collect::Reader& reader, std::int64_t pid) {
  ObservedProcess out;
  // A pid the kernel cannot have must not be narrowed onto another process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return out;
  }
  const auto id = static_cast<pid_t>(pid);
  const auto folder = reader.paths().proc / std::to_string(id);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return out;
  }
  out.Found = true;
  if (const auto stat = reader.procStat(id)) {
    // A failed creationMs leaves 0, which the guard refuses as unverifiable.
    out.CreatedMs = collect::creationMs(*stat, reader.bootTime(), reader.ticksPerSecond()).value_or(0);
    if (auto name = reader.processName(id, *stat)) {
      out.Name = std::move(*name);
    }
  }
  if (auto exe = reader.exe(id)) {
    out.ExePath = std::move(*exe);
  }
  return out;
}

}  // namespace bw::command
