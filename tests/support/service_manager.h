#pragma once
// A stand-in for systemd's service manager on a private bus: units whose
// state the test sets, answered as org.freedesktop.systemd1 answers (unit
// objects under /org/freedesktop/systemd1/unit with their Unit, Service and
// Timer properties, Manager.GetUnit and LoadUnit). A unit that is not in
// the table reads LoadState "not-found", as systemd's do.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/bus_service.h"

namespace bw::testing {

struct FakeUnit {
  std::string activeState = "active";
  std::string subState = "running";
  std::string result = "success";  // services and timers
  std::int32_t execMainStatus = 0;  // services
  std::uint64_t lastTriggerUSec = 0;  // timers
  std::string triggers;               // timers: the unit started
};

class ServiceManager {
 public:
  explicit ServiceManager(const std::string& address);

  [[nodiscard]] bool ready() const { return service_ && service_->ready(); }
  void set(const std::string& name, FakeUnit unit);
  void remove(const std::string& name);
  // Property reads answered so far (GetAll and Get).
  [[nodiscard]] int reads() const { return reads_.load(); }

  // For the handlers on the service's thread.
  struct State {
    std::mutex mutex;
    std::map<std::string, FakeUnit> units;
    std::atomic<int>* reads = nullptr;
  };

 private:
  std::atomic<int> reads_{0};
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<BusService> service_;
};

}  // namespace bw::testing
