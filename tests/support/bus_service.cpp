/*
 * Runs an sd-bus client connection on its own thread: the constructor starts `run` and blocks up
 * to 10 s until `state_` leaves 0. `run` connects to `address_`, calls `setup`, requests the name,
 * sets `state_` to 1, and then processes messages until `stop_`; any failure before that sets -1.
 * The destructor sets `stop_` and joins, and the loop sees the flag after at most one 20 ms wait.
 */
#include "support/bus_service.h"

#include "support/wait.h"

namespace bw::testing {

BusService::BusService(std::string address, std::string name, std::function<void(sd_bus*)> setup,
                       std::function<void(sd_bus*)> idle)
    : address_(std::move(address)), name_(std::move(name)) {
  // The callbacks are moved into the thread's lambda, so they live as long as the thread.
  thread_ = std::thread([this, setup = std::move(setup), idle = std::move(idle)] { run(setup, idle); });
  // If the thread is still starting after 10 s, the constructor returns anyway and ready() is
  // false.
  waitUntil([&] { return state_.load() != 0; }, std::chrono::seconds(10));
}

BusService::~BusService() {
  stop_ = true;
  thread_.join();
}

bool BusService::ready() const { return state_.load() == 1; }

void BusService::run(const std::function<void(sd_bus*)>& setup, const std::function<void(sd_bus*)>& idle) {
  sd_bus* bus = nullptr;
  // Any failed step stops the chain; bus-client mode makes the connection say Hello to a bus
  // daemon.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    // `bus` is still null when sd_bus_new failed; sd_bus_unref accepts null.
    sd_bus_unref(bus);
    state_ = -1;
    return;
  }
  // Objects are registered before the name is owned, so a caller who sees the name finds them.
  setup(bus);
  if (sd_bus_request_name(bus, name_.c_str(), 0) < 0) {
    sd_bus_flush_close_unref(bus);
    state_ = -1;
    return;
  }
  state_ = 1;
  while (!stop_) {
    // A positive result means a message was handled, 0 means nothing was pending, and a negative
    // one ends the loop.
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      break;
    }
    if (idle) {
      idle(bus);
    }
    // It waits only when nothing was pending, so a queue is drained without pauses; 20000 µs is
    // the 20 ms that bounds how late `stop_` is seen.
    if (r == 0) {
      sd_bus_wait(bus, 20000);
    }
  }
  // Outgoing replies are flushed before the connection closes.
  sd_bus_flush_close_unref(bus);
}

}  // namespace bw::testing
