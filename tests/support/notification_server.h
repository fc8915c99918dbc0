#pragma once
// A stand-in desktop notification server on a private bus: records what
// org.freedesktop.Notifications.Notify is asked to show.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace bw::testing {

struct ShownNote {
  std::string app;
  std::string icon;
  std::string title;
  std::string body;
  int urgency = -1;  // -1: no urgency hint
  friend bool operator==(const ShownNote&, const ShownNote&) = default;
};

class NotificationServer {
 public:
  explicit NotificationServer(const std::string& address);
  [[nodiscard]] bool ready() const { return service_ && service_->ready(); }
  [[nodiscard]] std::vector<ShownNote> shown() const;

  struct State {
    mutable std::mutex mutex;
    std::vector<ShownNote> shown;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<BusService> service_;
};

}  // namespace bw::testing
