#pragma once
// Background tasks a request starts and the run owns: each runs on its own
// thread with the group's context, which the run cancels when it shuts
// down; the run then waits for them no longer than its shutdown deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"

namespace bw::server {

// Runs `body`; an exception that escapes it is logged as "server: <what>
// failed: <cause>" and ends only `body`. Loops and tasks run inside it.
void runContained(std::string_view what, const std::function<void()>& body);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels what still runs and waits for it.
  ~TaskGroup();

  // Runs `work` on its own thread with the group's context. An exception
  // that escapes it is logged. Once the group is stopped nothing is started
  // and the answer is false.
  bool start(std::string_view name, std::function<void(const Context&)> work);
  // Cancels the group's context; later `start` calls run nothing.
  void cancel();
  // Cancels, then waits up to `timeout` for the tasks to end; true when none
  // is left running.
  bool stop(std::chrono::nanoseconds timeout);
  // Tasks started and not yet ended.
  [[nodiscard]] int running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of ended tasks; called with the lock held.
  void reapLocked();

  Context ctx_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Task> tasks_;
  int running_ = 0;
  bool stopped_ = false;
};

}  // namespace bw::server
