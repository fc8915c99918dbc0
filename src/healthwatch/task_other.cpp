// This platform's scheduled-task probe: there is no task scheduler to ask,
// so no task state is known.

#include "healthwatch/healthwatch.h"

namespace bw::healthwatch {

TaskState queryTask(const std::string& name) {
  (void)name;
  return TaskState{};
}

}  // namespace bw::healthwatch
