/*
 * Loads libsystemd with dlopen, resolves each sd-bus function it uses into a Functions table, and
 * wraps the raw bus, message, slot and error handles in owners that each hold a shared reference
 * to the loaded library, so it stays mapped while any of them lives. Bus opens connections, builds
 * method calls, and sends them either one at a time with a blocking call or in windows of
 * asynchronous calls whose replies are gathered by alternating process and wait. Failures from
 * sd-bus arrive as negative errno values or an sd_bus_error and are turned into Error text.
 * Reconnecting drops a closed bus and reopens it through its stored opener on the next get.
 */
#include "sdbus/sdbus.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace bw::sdbus {

namespace {

// Zero or negative becomes 1 microsecond: sd-bus reads a timeout of 0 as its own default, so
// without this a nonpositive limit would wait the default time instead of expiring almost at once.
std::uint64_t micros(std::chrono::microseconds limit) {
  return limit.count() <= 0 ? 1 : static_cast<std::uint64_t>(limit.count());
}

std::uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds and nanoseconds folded into microseconds; tv_sec 3 with tv_nsec 250000 gives
  // 3000250.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

}  // namespace

// ---- Library ---------------------------------------------------------------------

Library::~Library() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
  }
}

Result<LibraryPtr> Library::open(const std::string& path) {
  // RTLD_NOW binds every symbol at load time, so a broken library fails here rather than at a
  // later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("load " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  Functions fn;
  const char* missing = nullptr;
  // Casts each dlsym result to the exact pointer type of the field it fills, and remembers only
  // the first name that failed, so the error names that one while the remaining lookups still run.
  const auto symbol = [&](auto& out, const char* name) {
    out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(::dlsym(handle, name));
    if (out == nullptr && missing == nullptr) {
      missing = name;
    }
  };
  symbol(fn.open_system, "sd_bus_open_system");
  symbol(fn.open_user, "sd_bus_open_user");
  symbol(fn.bus_new, "sd_bus_new");
  symbol(fn.set_address, "sd_bus_set_address");
  symbol(fn.set_bus_client, "sd_bus_set_bus_client");
  symbol(fn.start, "sd_bus_start");
  symbol(fn.flush_close_unref, "sd_bus_flush_close_unref");
  symbol(fn.is_open, "sd_bus_is_open");
  symbol(fn.process, "sd_bus_process");
  symbol(fn.wait, "sd_bus_wait");
  symbol(fn.call, "sd_bus_call");
  symbol(fn.call_async, "sd_bus_call_async");
  symbol(fn.slot_unref, "sd_bus_slot_unref");
  symbol(fn.match_signal, "sd_bus_match_signal");
  symbol(fn.get_unique_name, "sd_bus_get_unique_name");
  symbol(fn.message_new_method_call, "sd_bus_message_new_method_call");
  symbol(fn.message_ref, "sd_bus_message_ref");
  symbol(fn.message_unref, "sd_bus_message_unref");
  symbol(fn.message_append, "sd_bus_message_append");
  symbol(fn.message_append_basic, "sd_bus_message_append_basic");
  symbol(fn.message_open_container, "sd_bus_message_open_container");
  symbol(fn.message_close_container, "sd_bus_message_close_container");
  symbol(fn.message_read, "sd_bus_message_read");
  symbol(fn.message_read_basic, "sd_bus_message_read_basic");
  symbol(fn.message_enter_container, "sd_bus_message_enter_container");
  symbol(fn.message_exit_container, "sd_bus_message_exit_container");
  symbol(fn.message_peek_type, "sd_bus_message_peek_type");
  symbol(fn.message_skip, "sd_bus_message_skip");
  symbol(fn.message_rewind, "sd_bus_message_rewind");
  symbol(fn.message_at_end, "sd_bus_message_at_end");
  symbol(fn.message_get_error, "sd_bus_message_get_error");
  symbol(fn.message_is_method_error, "sd_bus_message_is_method_error");
  symbol(fn.message_get_member, "sd_bus_message_get_member");
  symbol(fn.message_get_path, "sd_bus_message_get_path");
  symbol(fn.message_get_interface, "sd_bus_message_get_interface");
  symbol(fn.message_get_sender, "sd_bus_message_get_sender");
  symbol(fn.message_set_allow_interactive_authorization, "sd_bus_message_set_allow_interactive_authorization");
  symbol(fn.error_free, "sd_bus_error_free");
  // One missing function makes the whole table unusable; the handle is closed so this failed open
  // leaves no reference on the library.
  if (missing != nullptr) {
    ::dlclose(handle);
    return fail("load " + path + ": " + missing + " is missing");
  }
  // The constructor is private, so the shared pointer is built from a plain new rather than
  // make_shared.
  return LibraryPtr(new Library(handle, fn));
}

Error errnoError(std::string_view what, int negativeErrno) {
  // Either sign is accepted: -2 and 2 both give the text of errno 2.
  return Error(std::string(what) + ": " + std::strerror(negativeErrno < 0 ? -negativeErrno : negativeErrno));
}

// ---- BusError --------------------------------------------------------------------

BusError::~BusError() { library_->fn().error_free(&error_); }

// Prefers what sd-bus wrote into the error; only when it set no name does the call's own return
// value supply the text.
std::string BusError::text(int negativeErrno) const {
  if (error_.name == nullptr) {
    return std::strerror(negativeErrno < 0 ? -negativeErrno : negativeErrno);
  }
  std::string out = error_.name;
  // An empty message is left out, giving just the error name rather than a trailing ": ".
  if (error_.message != nullptr && *error_.message != '\0') {
    out.append(": ").append(error_.message);
  }
  return out;
}

std::optional<Error> replyError(const Message& reply) {
  // An empty Message counts as no error; a null name asks sd-bus whether the reply is an error of
  // any name.
  if (!reply || reply.library().fn().message_is_method_error(reply.get(), nullptr) <= 0) {
    return std::nullopt;
  }
  const sd_bus_error* error = reply.library().fn().message_get_error(reply.get());
  // An error reply that carries no name still counts as a failure, with a generic text.
  if (error == nullptr || error->name == nullptr) {
    return Error("error reply");
  }
  std::string text = error->name;
  if (error->message != nullptr && *error->message != '\0') {
    text.append(": ").append(error->message);
  }
  return Error(std::move(text));
}

// ---- Message ---------------------------------------------------------------------

Message::~Message() {
  if (message_ != nullptr) {
    library_->fn().message_unref(message_);
  }
}

Message::Message(Message&& other) noexcept
    : library_(std::move(other.library_)), message_(std::exchange(other.message_, nullptr)) {}

Message& Message::operator=(Message&& other) noexcept {
  // Without the self check, the message would be unreferenced and then kept as its own
  // replacement.
  if (this != &other) {
    if (message_ != nullptr) {
      library_->fn().message_unref(message_);
    }
    library_ = std::move(other.library_);
    message_ = std::exchange(other.message_, nullptr);
  }
  return *this;
}

// Peeks before entering, so a mismatch is reported with the type the variant really holds and the
// read position stays put; e.g. asking "s" of a variant holding "u" gives "read: a variant of type
// u, not s".
Result<void> Message::readVariant(const char* type, void* out) {
  char held = 0;
  const char* contents = nullptr;
  auto peeked = peekType(&held, &contents);
  if (!peeked) {
    return std::unexpected(peeked.error());
  }
  // A false peek means the current container has ended, which counts as no variant.
  if (!*peeked || held != SD_BUS_TYPE_VARIANT || contents == nullptr) {
    return fail("read: no variant");
  }
  if (std::strcmp(contents, type) != 0) {
    return fail(std::string("read: a variant of type ") + contents + ", not " + type);
  }
  if (auto entered = enterContainer(SD_BUS_TYPE_VARIANT, type); !entered) {
    return std::unexpected(entered.error());
  }
  // The type string holds a single basic type, so its first character is the code readBasic needs.
  if (auto value = readBasic(type[0], out); !value) {
    return std::unexpected(value.error());
  }
  return exitContainer();
}

// ---- Bus -------------------------------------------------------------------------

Bus::~Bus() {
  if (bus_ != nullptr) {
    // Flushes anything still queued to send, closes the connection and drops this reference in one
    // call.
    library_->fn().flush_close_unref(bus_);
  }
}

Bus::Bus(Bus&& other) noexcept : library_(std::move(other.library_)), bus_(std::exchange(other.bus_, nullptr)) {}

Bus& Bus::operator=(Bus&& other) noexcept {
  if (this != &other) {
    if (bus_ != nullptr) {
      library_->fn().flush_close_unref(bus_);
    }
    library_ = std::move(other.library_);
    bus_ = std::exchange(other.bus_, nullptr);
  }
  return *this;
}

Result<Bus> Bus::system(const LibraryPtr& library) {
  sd_bus* bus = nullptr;
  if (const int r = library->fn().open_system(&bus); r < 0) {
    return std::unexpected(errnoError("open the system bus", r));
  }
  return Bus(library, bus);
}

Result<Bus> Bus::user(const LibraryPtr& library) {
  sd_bus* bus = nullptr;
  if (const int r = library->fn().open_user(&bus); r < 0) {
    return std::unexpected(errnoError("open the session bus", r));
  }
  return Bus(library, bus);
}

Result<Bus> Bus::at(const LibraryPtr& library, const std::string& address) {
  const Functions& fn = library->fn();
  sd_bus* bus = nullptr;
  if (const int r = fn.bus_new(&bus); r < 0) {
    return std::unexpected(errnoError("open a bus", r));
  }
  // Owning the bus straight after bus_new means each early return below closes it through the
  // destructor.
  Bus out(library, bus);
  if (const int r = fn.set_address(bus, address.c_str()); r < 0) {
    return std::unexpected(errnoError("open the bus at " + address, r));
  }
  // Marks the connection as a client of a bus broker; start then connects to the address.
  if (const int r = fn.set_bus_client(bus, 1); r < 0) {
    return std::unexpected(errnoError("open the bus at " + address, r));
  }
  if (const int r = fn.start(bus); r < 0) {
    return std::unexpected(errnoError("open the bus at " + address, r));
  }
  return out;
}

// A default-constructed or moved-from Bus reads false without calling into sd-bus.
bool Bus::isOpen() const { return bus_ != nullptr && library_->fn().is_open(bus_) > 0; }

Result<std::string> Bus::uniqueName() const {
  const char* name = nullptr;
  if (const int r = library_->fn().get_unique_name(bus_, &name); r < 0) {
    return std::unexpected(errnoError("unique name", r));
  }
  // A null name from sd-bus becomes an empty string.
  return std::string(name != nullptr ? name : "");
}

Result<Bus*> Reconnecting::get() {
  // A bus whose peer has gone is destroyed first, so the open below replaces it.
  if (bus_ && !bus_.isOpen()) {
    bus_ = Bus();
  }
  if (!bus_) {
    // On failure bus_ stays empty, so the next get tries to open again.
    auto opened = open_();
    if (!opened) {
      return std::unexpected(opened.error());
    }
    bus_ = std::move(*opened);
  }
  // The pointer refers to this object's own bus and stays valid only until a later get replaces
  // it.
  return &bus_;
}

Result<Message> Bus::methodCall(const Target& target) const {
  sd_bus_message* message = nullptr;
  // Empty strings are passed as empty, not as null.
  const int r = library_->fn().message_new_method_call(bus_, &message, target.destination.c_str(),
                                                       target.path.c_str(), target.interface.c_str(),
                                                       target.member.c_str());
  if (r < 0) {
    return std::unexpected(errnoError("new call " + target.interface + "." + target.member, r));
  }
  return Message(library_, message);
}

Result<Message> Bus::call(Message& call, std::chrono::microseconds limit) const {
  // Collects the error reply sd-bus fills in when the call fails, so the text can carry its name
  // and message.
  BusError error(library_);
  sd_bus_message* reply = nullptr;
  const int r = library_->fn().call(bus_, call.get(), micros(limit), error.get(), &reply);
  if (r < 0) {
    return fail(error.text(r));
  }
  // The reference sd-bus hands back for the reply is owned by the returned Message.
  return Message(library_, reply);
}

// One per call in a window; fn and library let the reply callback wrap a message without the Bus,
// and answer stays empty until a reply arrives or the send fails.
struct Bus::Pending {
  const Functions* fn = nullptr;
  LibraryPtr library;
  std::optional<Result<Message>> answer;
};

namespace {

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto* pending = static_cast<Bus::Pending*>(userdata);
  // The reply is only lent for the callback, so an extra reference keeps it alive inside the
  // stored Message.
  Message message(pending->library, pending->fn->message_ref(reply));
  if (auto error = replyError(message)) {
    pending->answer.emplace(std::unexpected(std::move(*error)));
  } else {
    pending->answer.emplace(std::move(message));
  }
  return 1;
}

}  // namespace

std::vector<Result<Message>> Bus::callAll(std::span<Message> calls, std::chrono::microseconds limit) const {
  std::vector<Result<Message>> out;
  out.reserve(calls.size());
  // Splits the calls into windows of at most kMaxInFlight and appends each window's answers in
  // turn; 150 calls go as 64, 64 and 22, with answers in the order of the calls.
  for (std::size_t first = 0; first < calls.size(); first += kMaxInFlight) {
    auto answers = callWindow(calls.subspan(first, std::min(kMaxInFlight, calls.size() - first)), limit);
    for (auto& answer : answers) {
      out.push_back(std::move(answer));
    }
  }
  return out;
}

std::vector<Result<Message>> Bus::callWindow(std::span<Message> calls, std::chrono::microseconds limit) const {
  const Functions& fn = library_->fn();
  // Sized before any call is sent and never resized, so each &pending[i] handed to sd-bus as
  // userdata stays valid while replies arrive.
  std::vector<Pending> pending(calls.size());
  std::vector<sd_bus_slot*> slots(calls.size(), nullptr);
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    pending[i].fn = &fn;
    pending[i].library = library_;
    const int r = fn.call_async(bus_, &slots[i], calls[i].get(), onReply, &pending[i], micros(limit));
    // A failed send is answered at once with its error and is not counted as waiting.
    if (r < 0) {
      pending[i].answer.emplace(std::unexpected(errnoError("send", r)));
    } else {
      ++waiting;
    }
  }
  // sd-bus answers each call itself when its time is up (a timeout error
  // reply), so the loop ends; the deadline only bounds a bus that stops
  // working altogether.
  const std::uint64_t deadline = monotonicMicros() + micros(limit) + 1000000U;
  // Why the loop stopped early; this one error is given to every call left unanswered.
  std::optional<Error> broken;
  const auto answered = [&] {
    std::size_t n = 0;
    for (const Pending& p : pending) {
      n += p.answer.has_value() ? 1 : 0;
    }
    return n;
  };
  // Ends once every call has an answer, send failures included; when no send succeeded the loop
  // never runs.
  while (waiting > 0 && answered() < calls.size()) {
    const int r = fn.process(bus_, nullptr);
    if (r < 0) {
      broken = errnoError("receive", r);
      break;
    }
    if (r > 0) {
      // Something was dispatched, so more may already be queued; process again before waiting.
      continue;
    }
    const std::uint64_t now = monotonicMicros();
    if (now >= deadline) {
      broken = Error("receive: no reply in time");
      break;
    }
    // Waits only for the time left; with 300000 microseconds to the deadline, the wait lasts at
    // most that long.
    if (const int w = fn.wait(bus_, deadline - now); w < 0) {
      broken = errnoError("receive", w);
      break;
    }
  }
  // Releasing each slot removes its callback, so a reply arriving later cannot write into pending
  // after it is destroyed.
  for (sd_bus_slot* slot : slots) {
    if (slot != nullptr) {
      fn.slot_unref(slot);
    }
  }
  std::vector<Result<Message>> out;
  out.reserve(calls.size());
  for (Pending& p : pending) {
    if (p.answer) {
      out.push_back(std::move(*p.answer));
    } else {
      // A call with no answer gets the reason the loop stopped, or a generic error if it never
      // stopped early.
      out.push_back(std::unexpected(broken.value_or(Error("receive: no reply"))));
    }
  }
  return out;
}

Result<bool> Bus::process() const {
  const int r = library_->fn().process(bus_, nullptr);
  if (r < 0) {
    return std::unexpected(errnoError("receive", r));
  }
  // True when something was dispatched, telling the caller to call again before waiting.
  return r > 0;
}

Result<void> Bus::wait(std::chrono::microseconds limit) const {
  if (const int r = library_->fn().wait(bus_, micros(limit)); r < 0) {
    return std::unexpected(errnoError("wait", r));
  }
  return {};
}

// ---- Slot ------------------------------------------------------------------------

Slot::~Slot() {
  if (slot_ != nullptr) {
    // Dropping the slot removes the signal match it registered.
    library_->fn().slot_unref(slot_);
  }
}

Slot::Slot(Slot&& other) noexcept : library_(std::move(other.library_)), slot_(std::exchange(other.slot_, nullptr)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (slot_ != nullptr) {
      library_->fn().slot_unref(slot_);
    }
    library_ = std::move(other.library_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Result<Slot> matchSignal(const Bus& bus, const Target& match, sd_bus_message_handler_t handler, void* userdata) {
  // Empty fields go to sd-bus as null, which leaves that part of the match unrestricted.
  const auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  sd_bus_slot* slot = nullptr;
  const int r = bus.library().fn().match_signal(bus.get(), &slot, orNull(match.destination), orNull(match.path),
                                                orNull(match.interface), orNull(match.member), handler, userdata);
  if (r < 0) {
    return std::unexpected(errnoError("match signal", r));
  }
  return Slot(bus.libraryPtr(), slot);
}

}  // namespace bw::sdbus
