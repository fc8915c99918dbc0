// Linux's desktop notification (see desktop.h).

#include <mutex>
#include <optional>

#include "notify/desktop.h"

namespace bw::notify {

namespace {

// The notifier's copies all share one of these through a shared_ptr. Its mutex makes each show
// call run alone, and with it the lazy library load and the bus it uses.
struct Desktop {
  std::mutex mutex;
  DesktopOptions options;
  std::optional<sdbus::LibraryPtr> library;
  // The opener dereferences `library`, so it depends on connect having set it before bus.get()
  // runs.
  sdbus::Reconnecting bus{[this] { return options.open ? options.open(*library) : sdbus::Bus::user(*library); }};

  Desktop() = default;
  // Not copyable: the bus's opener captures `this`.
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The session bus, or none (no library, no bus).
  sdbus::Bus* connect() {
    // The library is loaded only once. A failed load is kept as an empty pointer, so later
    // notifications return at once without trying again.
    if (!library) {
      auto loaded = options.load ? options.load() : sdbus::Library::open();
      library = loaded ? *loaded : sdbus::LibraryPtr();
    }
    if (!*library) {
      return nullptr;
    }
    auto session = bus.get();
    // A failure to open the bus counts as no session rather than an error.
    return session ? *session : nullptr;
  }

  Result<void> show(const std::string& title, const std::string& message, std::string_view severity) {
    sdbus::Bus* session = connect();
    if (session == nullptr) {
      return {};
    }
    auto call = session->methodCall({"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify"});
    if (!call) {
      return std::unexpected(call.error());
    }
    const std::uint8_t urgency = urgencyOf(severity);
    const std::uint32_t replaces = 0;
    const std::int32_t expire = -1;  // the server's default
    // The arguments follow Notify's signature in order: application name, the id to replace (0 for
    // a new notification), icon, summary and body, then actions, hints and expiry.
    if (auto built = call->append("susss", kAppName, replaces, kAppIcon, title.c_str(), message.c_str()); !built) {
      return built;
    }
    // An empty list of actions.
    if (auto built = call->append("as", 0); !built) {
      return built;
    }
    // A dictionary of one entry: "urgency", as a variant holding a byte.
    if (auto built = call->append("a{sv}", 1, "urgency", "y", urgency); !built) {
      return built;
    }
    if (auto built = call->append("i", expire); !built) {
      return built;
    }
    // Waits at most options.limit for the answer; only whether it succeeded is used.
    auto reply = session->call(*call, options.limit);
    if (!reply) {
      return std::unexpected(reply.error());
    }
    return {};
  }
};

}  // namespace

std::uint8_t urgencyOf(std::string_view severity) {
  if (severity == "low") {
    return 0;
  }
  if (severity == "warning") {
    return 1;
  }
  return 2;
}

Notify desktopNotifier(DesktopOptions options) {
  auto desktop = std::make_shared<Desktop>();
  desktop->options = std::move(options);
  return [desktop](const std::string& title, const std::string& message, std::string_view severity) {
    std::lock_guard lock(desktop->mutex);
    // No server, or one that refuses: nothing is shown, nothing fails.
    ignore(desktop->show(title, message, severity), "show a desktop notification");
  };
}

}  // namespace bw::notify
