// A peer process for the inventory tests: `peer_spin <threads> [busy]` runs
// with that many threads (the extra ones asleep), keeps the main thread busy
// when asked, prints "ready" and ends by itself after 60 seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const bool busy = argc > 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> sleepers;
  for (int i = 1; i < threads; ++i) {
    sleepers.emplace_back([end] { std::this_thread::sleep_until(end); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  volatile unsigned long spins = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (busy) {
      for (int i = 0; i < 100000; ++i) {
        spins = spins + 1;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  for (auto& t : sleepers) {
    t.join();
  }
  return 0;
}
