#pragma once
// D-Bus through libsystemd's sd-bus, opened with dlopen on first use: a run
// that never asks for a bus maps no extra library.
//
// A `Bus` belongs to the thread that opened it (sd-bus is not thread-safe);
// keep one per thread and reuse it. Messages are built and read with the
// sd-bus type strings ("s", "a(sv)", ...); `append` and `read` forward to
// sd_bus_message_append and sd_bus_message_read, so any signature works.
//
//   auto library = sdbus::Library::open();            // Result<LibraryPtr>
//   auto bus = sdbus::Bus::system(*library);            // Result<Bus>
//   auto call = bus->methodCall({"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
//                                "org.freedesktop.systemd1.Manager", "GetUnit"});
//   call->append("s", "nginx.service");
//   auto reply = bus->call(*call);                      // Result<Message>
//   const char* path = nullptr;
//   reply->read("o", &path);

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace bw::sdbus {

inline constexpr const char* kLibrary = "libsystemd.so.0";
// How long a method call waits for its reply unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultCallLimit{5000};

// The sd-bus functions this agent uses, resolved from the library by name.
struct Functions {
  decltype(&::sd_bus_open_system) open_system = nullptr;
  decltype(&::sd_bus_open_user) open_user = nullptr;
  decltype(&::sd_bus_new) bus_new = nullptr;
  decltype(&::sd_bus_set_address) set_address = nullptr;
  decltype(&::sd_bus_set_bus_client) set_bus_client = nullptr;
  decltype(&::sd_bus_start) start = nullptr;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&::sd_bus_is_open) is_open = nullptr;
  decltype(&::sd_bus_process) process = nullptr;
  decltype(&::sd_bus_wait) wait = nullptr;
  decltype(&::sd_bus_call) call = nullptr;
  decltype(&::sd_bus_call_async) call_async = nullptr;
  decltype(&::sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&::sd_bus_match_signal) match_signal = nullptr;
  decltype(&::sd_bus_get_unique_name) get_unique_name = nullptr;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&::sd_bus_message_ref) message_ref = nullptr;
  decltype(&::sd_bus_message_unref) message_unref = nullptr;
  decltype(&::sd_bus_message_append) message_append = nullptr;
  decltype(&::sd_bus_message_append_basic) message_append_basic = nullptr;
  decltype(&::sd_bus_message_open_container) message_open_container = nullptr;
  decltype(&::sd_bus_message_close_container) message_close_container = nullptr;
  decltype(&::sd_bus_message_read) message_read = nullptr;
  decltype(&::sd_bus_message_read_basic) message_read_basic = nullptr;
  decltype(&::sd_bus_message_enter_container) message_enter_container = nullptr;
  decltype(&::sd_bus_message_exit_container) message_exit_container = nullptr;
  decltype(&::sd_bus_message_peek_type) message_peek_type = nullptr;
  decltype(&::sd_bus_message_skip) message_skip = nullptr;
  decltype(&::sd_bus_message_rewind) message_rewind = nullptr;
  decltype(&::sd_bus_message_at_end) message_at_end = nullptr;
  decltype(&::sd_bus_message_get_error) message_get_error = nullptr;
  decltype(&::sd_bus_message_is_method_error) message_is_method_error = nullptr;
  decltype(&::sd_bus_message_get_member) message_get_member = nullptr;
  decltype(&::sd_bus_message_get_path) message_get_path = nullptr;
  decltype(&::sd_bus_message_get_interface) message_get_interface = nullptr;
  decltype(&::sd_bus_message_get_sender) message_get_sender = nullptr;
  decltype(&::sd_bus_message_set_allow_interactive_authorization) message_set_allow_interactive_authorization =
      nullptr;
  decltype(&::sd_bus_error_free) error_free = nullptr;
};

// The loaded library. Each `open` takes a reference of its own (dlopen
// counts them); the library stays mapped while a bus or message made from
// it lives.
class Library {
 public:
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // `path` is a file name the dynamic loader looks up, or a path.
  static Result<std::shared_ptr<const Library>> open(const std::string& path = kLibrary);

  [[nodiscard]] const Functions& fn() const { return fn_; }

 private:
  Library(void* handle, Functions fn) : handle_(handle), fn_(fn) {}
  void* handle_ = nullptr;
  Functions fn_;
};
using LibraryPtr = std::shared_ptr<const Library>;

// "what: cause" for a negative errno return of sd-bus.
Error errnoError(std::string_view what, int negativeErrno);

// An sd_bus_error, freed on destruction.
class BusError {
 public:
  explicit BusError(LibraryPtr library) : library_(std::move(library)) {}
  ~BusError();
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;

  sd_bus_error* get() { return &error_; }
  // "name: message", or the errno text when the error is unset.
  [[nodiscard]] std::string text(int negativeErrno) const;

 private:
  LibraryPtr library_;
  // Unset, as SD_BUS_ERROR_NULL makes it (that macro is a C compound literal).
  sd_bus_error error_{};
};

// A message (a call being built, or a reply being read). Owns one reference.
class Message {
 public:
  Message() = default;
  Message(LibraryPtr library, sd_bus_message* message) : library_(std::move(library)), message_(message) {}
  ~Message();
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  [[nodiscard]] sd_bus_message* get() const { return message_; }
  [[nodiscard]] const Library& library() const { return *library_; }
  explicit operator bool() const { return message_ != nullptr; }

  // sd_bus_message_append(types, args...).
  template <class... Args>
  Result<void> append(const char* types, Args... args) {
    return check("append", library_->fn().message_append(message_, types, args...));
  }
  Result<void> appendBasic(char type, const void* value) {
    return check("append", library_->fn().message_append_basic(message_, type, value));
  }
  Result<void> openContainer(char type, const char* contents) {
    return check("open container", library_->fn().message_open_container(message_, type, contents));
  }
  Result<void> closeContainer() {
    return check("close container", library_->fn().message_close_container(message_));
  }

  // sd_bus_message_read(types, pointers...): false at the end of the current
  // container.
  template <class... Args>
  Result<bool> read(const char* types, Args... args) {
    return checkMore("read", library_->fn().message_read(message_, types, args...));
  }
  Result<bool> readBasic(char type, void* out) {
    return checkMore("read", library_->fn().message_read_basic(message_, type, out));
  }
  // False at the end of the current container (nothing entered).
  Result<bool> enterContainer(char type, const char* contents) {
    return checkMore("enter container", library_->fn().message_enter_container(message_, type, contents));
  }
  Result<void> exitContainer() {
    return check("exit container", library_->fn().message_exit_container(message_));
  }
  Result<void> skip(const char* types) { return check("skip", library_->fn().message_skip(message_, types)); }
  // The type and contents of what comes next; false at the end of the
  // current container.
  Result<bool> peekType(char* type, const char** contents) {
    return checkMore("peek", library_->fn().message_peek_type(message_, type, contents));
  }
  Result<void> rewind(bool complete) {
    return check("rewind", library_->fn().message_rewind(message_, complete ? 1 : 0));
  }

  // A variant holding one basic value of the given type ("s", "b", "t",
  // "u", "i", "o"), read into `out`; an error names the type it held.
  Result<void> readVariant(const char* type, void* out);

 private:
  static Result<void> check(std::string_view what, int r) {
    if (r < 0) {
      return std::unexpected(errnoError(what, r));
    }
    return {};
  }
  static Result<bool> checkMore(std::string_view what, int r) {
    if (r < 0) {
      return std::unexpected(errnoError(what, r));
    }
    return r > 0;
  }
  LibraryPtr library_;
  sd_bus_message* message_ = nullptr;
};

// Where a method call goes.
struct Target {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// A connection to one bus, used by one thread.
class Bus {
 public:
  Bus() = default;
  ~Bus();
  Bus(Bus&& other) noexcept;
  Bus& operator=(Bus&& other) noexcept;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
  static Result<Bus> system(const LibraryPtr& library);
  // The user's session bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus).
  static Result<Bus> user(const LibraryPtr& library);
  // A bus at an explicit address ("unix:path=/run/...").
  static Result<Bus> at(const LibraryPtr& library, const std::string& address);

  [[nodiscard]] sd_bus* get() const { return bus_; }
  [[nodiscard]] const Library& library() const { return *library_; }
  [[nodiscard]] const LibraryPtr& libraryPtr() const { return library_; }
  explicit operator bool() const { return bus_ != nullptr; }
  // Still connected (a bus whose peer went away reads false).
  [[nodiscard]] bool isOpen() const;
  // This connection's unique name (":1.42").
  [[nodiscard]] Result<std::string> uniqueName() const;

  Result<Message> methodCall(const Target& target) const;
  // Sends `call` and waits up to `limit` for its reply; a D-Bus error reply
  // is an error "name: message".
  Result<Message> call(Message& call, std::chrono::microseconds limit = kDefaultCallLimit) const;
  // Sends every call at once and waits for all replies (one round trip for
  // the lot), each up to `limit`. The answers are in the order of `calls`.
  // At most kMaxInFlight calls wait at a time (a bus limits the replies a
  // connection may await); more go in further windows of that size.
  std::vector<Result<Message>> callAll(std::span<Message> calls,
                                       std::chrono::microseconds limit = kDefaultCallLimit) const;

  static constexpr std::size_t kMaxInFlight = 64;

  // One call on its way (internal to callAll).
  struct Pending;

  // Dispatches what has arrived (matches, replies); true when something was
  // processed, so the caller may call again at once.
  Result<bool> process() const;
  // Waits up to `limit` for something to process.
  Result<void> wait(std::chrono::microseconds limit) const;

 private:
  Bus(LibraryPtr library, sd_bus* bus) : library_(std::move(library)), bus_(bus) {}
  std::vector<Result<Message>> callWindow(std::span<Message> calls, std::chrono::microseconds limit) const;
  LibraryPtr library_;
  sd_bus* bus_ = nullptr;
};

// A connection made on first use and made again once it has closed (its
// bus daemon restarted, say).
class Reconnecting {
 public:
  explicit Reconnecting(std::function<Result<Bus>()> open) : open_(std::move(open)) {}

  // The open connection, or why none could be made.
  Result<Bus*> get();

 private:
  std::function<Result<Bus>()> open_;
  Bus bus_;
};

// A registration (a signal match), removed on destruction.
class Slot {
 public:
  Slot() = default;
  Slot(LibraryPtr library, sd_bus_slot* slot) : library_(std::move(library)), slot_(slot) {}
  ~Slot();
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  LibraryPtr library_;
  sd_bus_slot* slot_ = nullptr;
};

// Calls `handler(message, userdata, error)` for each matching signal while
// the slot lives; empty strings match anything.
Result<Slot> matchSignal(const Bus& bus, const Target& match, sd_bus_message_handler_t handler, void* userdata);

// The error a reply carries, when it is one: "name: message".
std::optional<Error> replyError(const Message& reply);

}  // namespace bw::sdbus
