#pragma once
// The listener's workers: a connection holds one from accept to close,
// including a TLS handshake that a slow or idle client may never finish. A
// few workers stay; more start while every worker is busy, up to a limit,
// and end after a while without work, so that connections stuck in a
// handshake or idling between requests never keep a new client waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace bw::server {

class Workers {
 public:
  struct Limits {
    std::size_t resident = 4;                   // workers that never end
    std::size_t most = 512;                     // workers at once; more work waits in order
    std::chrono::milliseconds linger{10'000};  // how long an extra worker waits for work
  };

  Workers();
  explicit Workers(Limits limits);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Runs `shutdown` when it has not been called.
  ~Workers();

  // Runs `job` on an idle worker, or a new one while under the limit, or
  // else on the first worker to become free.
  void enqueue(std::function<void()> job);
  // Runs the queued work, then waits for every worker to end.
  void shutdown();

  // Workers now running and workers waiting for work.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t idle() const;

 private:
  void work(bool resident);

  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace bw::server
