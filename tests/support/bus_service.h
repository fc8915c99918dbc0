#pragma once
// A D-Bus service of the tests' own: a connection on a thread of its own that
// owns a well-known name and answers with what `setup` registers (linked to
// libsystemd directly).

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace bw::testing {

class BusService {
 public:
  // `setup` runs on the service's thread, before the name is requested; the
  // objects it adds live as long as the service. Slots it makes floating
  // (null slot pointers) go with the connection. `idle`, when given, runs on
  // that thread after each round of messages (and at least every 20 ms):
  // work the service does after it has answered.
  BusService(std::string address, std::string name, std::function<void(sd_bus*)> setup,
             std::function<void(sd_bus*)> idle = {});
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // True once the name is owned; false when the service could not start.
  [[nodiscard]] bool ready() const;

 private:
  void run(const std::function<void(sd_bus*)>& setup, const std::function<void(sd_bus*)>& idle);
  std::string address_;
  std::string name_;
  std::atomic<int> state_{0};  // 0 starting, 1 ready, -1 failed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bw::testing
