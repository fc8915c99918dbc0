#include "server/workers.h"

#include <exception>
#include <thread>

namespace bw::server {

Workers::Workers() : Workers(Limits{}) {}

Workers::Workers(Limits limits) : limits_(limits) {
  if (limits_.most == 0) {
    limits_.most = 1;
  }
}

Workers::~Workers() { shutdown(); }

void Workers::enqueue(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    return;
  }
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || running_ >= limits_.most) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  const bool resident = running_ < limits_.resident;
  ++running_;
  lock.unlock();
  try {
    std::thread([this, resident] { work(resident); }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the work waits for a running worker, if any.
    lock.lock();
    --running_;
    ended_.notify_all();
  }
}

void Workers::work(bool resident) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool woken = true;
    if (resident) {
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    } else {
      woken = ready_.wait_for(lock, limits_.linger, [&] { return stopping_ || !jobs_.empty(); });
    }
    --idle_;
    if (jobs_.empty() && (stopping_ || !woken)) {
      break;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A connection's failure ends that connection only.
    }
    job = nullptr;
    lock.lock();
  }
  --running_;
  // Notified under the lock: once it is released this worker no longer
  // touches the pool, which `shutdown` may then destroy.
  ended_.notify_all();
}

void Workers::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [&] { return running_ == 0; });
}

std::size_t Workers::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t Workers::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace bw::server
