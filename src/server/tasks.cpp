/*
 * Runs background work on threads the group joins itself. Each thread marks its list entry done
 * and lowers running_ when its work ends, and later start and stop calls join such threads. The
 * destructor cancels the shared context, then joins every thread still listed.
 */
#include "server/tasks.h"

#include <exception>

#include "applog/applog.h"

namespace bw::server {

void runContained(std::string_view what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    applog::error("server: {} failed: {}", what, e.what());
  } catch (...) {
    applog::error("server: {} failed", what);
  }
}

TaskGroup::~TaskGroup() {
  ctx_.cancel();
  // The list is taken out under the lock and joined outside it, because each ending thread needs
  // the mutex to mark itself done.
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    task.thread.join();
  }
}

bool TaskGroup::start(std::string_view name, std::function<void(const Context&)> work) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    return false;
  }
  reapLocked();
  Task& task = tasks_.emplace_back();
  ++running_;
  // A list element keeps its address while others are added or erased, so the thread may hold
  // `task` by reference.
  task.thread = std::thread([this, &task, what = "task " + std::string(name), work = std::move(work)] {
    runContained(what, [&] { work(ctx_); });
    {
      std::lock_guard done(mutex_);
      task.done = true;
      --running_;
    }
    changed_.notify_all();
  });
  return true;
}

void TaskGroup::cancel() {
  ctx_.cancel();
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool TaskGroup::stop(std::chrono::nanoseconds timeout) {
  cancel();
  std::unique_lock lock(mutex_);
  const bool ended = changed_.wait_for(lock, timeout, [this] { return running_ == 0; });
  reapLocked();
  return ended;
}

int TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // the task has ended: this returns at once
    it = tasks_.erase(it);
  }
}

}  // namespace bw::server
