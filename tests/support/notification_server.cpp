/*
 * Answers Notify calls on a private bus by reading the notification's app, icon, title, body and
 * urgency hint, appending them to a mutex-guarded list and replying with an id; shown() hands the
 * test a copy of that list. The constructor registers the method table inside the BusService setup
 * callback and passes the raw State pointer as userdata. state_ is declared before service_, so
 * the State is destroyed after the service that holds its pointer.
 */
#include "support/notification_server.h"

#include <cstring>

namespace bw::testing {

namespace {

// Reads the arguments in signature order; the actions array is skipped and the trailing expire
// timeout is never read. A negative result from any of these reads is returned as the method's
// error.
int notify(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
  auto& state = *static_cast<NotificationServer::State*>(userdata);
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* body = nullptr;
  if (int r = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &title, &body); r < 0) {
    return r;
  }
  if (int r = sd_bus_message_skip(call, "as"); r < 0) {
    return r;
  }
  // Urgency stays -1 unless the hints carry an "urgency" entry whose variant holds a byte.
  ShownNote note{app, icon, title, body, -1};
  if (int r = sd_bus_message_enter_container(call, 'a', "{sv}"); r < 0) {
    return r;
  }
  // Each dict entry is entered, its key read, and its value either read or skipped, so that
  // exit_container can move on to the next entry.
  while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(call, "s", &key);
    if (std::strcmp(key, "urgency") == 0) {
      std::uint8_t urgency = 0;
      if (sd_bus_message_read(call, "v", "y", &urgency) >= 0) {
        note.urgency = urgency;
      }
    } else {
      sd_bus_message_skip(call, "v");
    }
    sd_bus_message_exit_container(call);
  }
  sd_bus_message_exit_container(call);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(state.mutex);
    state.shown.push_back(note);
    // The id is the note's 1-based position in the list: the first note gets 1 and the third gets
    // 3. Ids never repeat because the list only grows.
    id = static_cast<std::uint32_t>(state.shown.size());
  }
  return sd_bus_reply_method_return(call, "u", id);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

NotificationServer::NotificationServer(const std::string& address) {
  service_ = std::make_unique<BusService>(address, "org.freedesktop.Notifications", [state = state_.get()](sd_bus* bus) {
    sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", kVtable,
                             state);
  });
}

std::vector<ShownNote> NotificationServer::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

}  // namespace bw::testing
