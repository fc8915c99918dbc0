#include "netmon/netmon.h"

#include <mutex>
#include <shared_mutex>

namespace bw::netmon {
namespace {

// The process-wide monitor state. Nothing writes it on this platform.
struct State {
  std::shared_mutex lock;
  bool available = false;
  CounterMap totals;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

bool Available() {
  auto& s = state();
  std::shared_lock guard(s.lock);
  return s.available;
}

CounterMap Totals() {
  auto& s = state();
  std::shared_lock guard(s.lock);
  return s.totals;
}

}  // namespace bw::netmon
