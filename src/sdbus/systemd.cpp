/*
 * Reads systemd unit state over D-Bus: it escapes a unit name into its object path, asks a manager
 * bus for all of that unit's properties with Properties.GetAll, and parses the a{sv} reply into
 * UnitFacts. Managers loads the library once under a mutex and keeps one reconnecting bus per
 * configured opener. It queries the buses in order, passing to the next one only the units whose
 * call failed, whose reply did not parse, or that the manager reports as not-found. For an agent
 * that is not a system service, the user bus is asked before the system bus.
 */
#include "sdbus/systemd.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace bw::sdbus {

namespace {

// A unit name is at most 255 bytes; a longer one cannot exist.
constexpr std::size_t kMaxUnitName = 255;

// ASCII letters and digits only, whatever the locale.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class T>
Result<void> into(Message& reply, const char* type, T& out) {
  return reply.readVariant(type, &out);
}

// The string sd-bus returns is copied out before the message moves on; a null pointer becomes an
// empty string.
Result<void> text(Message& reply, std::string& out) {
  const char* value = nullptr;
  if (auto read = reply.readVariant("s", &value); !read) {
    return read;
  }
  out = value != nullptr ? value : "";
  return {};
}

constexpr std::array<std::string_view, 11> kUnitSuffixes = {".service", ".socket", ".device", ".mount",
                                                            ".automount", ".swap", ".target", ".path",
                                                            ".timer", ".slice", ".scope"};

}  // namespace

// A name already ending in a known suffix is kept: ("nginx", ".service") gives "nginx.service",
// and "nginx.service" is unchanged. The suffix must be strictly shorter than the name, so
// ".service" alone becomes ".service.service".
std::string unitName(std::string_view name, std::string_view suffix) {
  for (const std::string_view known : kUnitSuffixes) {
    if (name.size() > known.size() && name.substr(name.size() - known.size()) == known) {
      return std::string(name);
    }
  }
  return std::string(name) + std::string(suffix);
}

// A unit that is reloading still counts as running.
bool unitRunning(const UnitFacts& unit) { return unit.activeState == "active" || unit.activeState == "reloading"; }

// Each byte other than an ASCII letter or digit, and a digit in first place, becomes "_" plus two
// lowercase hex digits: "nginx.service" gives "/nginx_2eservice" after the prefix, and "1a" gives
// "/_31a". An empty name becomes "/_".
std::string unitObjectPath(std::string_view unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::string(kUnitPathPrefix) + "/";
  if (unit.empty()) {
    return out + "_";
  }
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i];
    if (isAlnum(c) && !(i == 0 && c >= '0' && c <= '9')) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('_');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// Walks the a{sv} array entry by entry, reads the keys it knows into UnitFacts and skips each
// other value; every entry is exited before the next one is entered. A property absent from the
// reply keeps its default.
Result<UnitFacts> parseUnitFacts(Message& reply) {
  UnitFacts facts;
  auto entered = reply.enterContainer('a', "{sv}");
  if (!entered) {
    return wrap("unit properties", entered.error());
  }
  if (!*entered) {
    return fail("unit properties: no property list");
  }
  while (true) {
    auto entry = reply.enterContainer('e', "sv");
    if (!entry) {
      return wrap("unit properties", entry.error());
    }
    if (!*entry) {
      // A false enter means the end of the array.
      break;
    }
    const char* key = nullptr;
    if (auto read = reply.read("s", &key); !read) {
      return wrap("unit properties", read.error());
    }
    const std::string_view name = key != nullptr ? key : "";
    Result<void> value;
    if (name == "LoadState") {
      value = text(reply, facts.loadState);
    } else if (name == "ActiveState") {
      value = text(reply, facts.activeState);
    } else if (name == "SubState") {
      value = text(reply, facts.subState);
    } else if (name == "Result") {
      // Timers have a Result of their own; the service's is the one kept
      // (a timer's triggered unit is read as a unit of its own).
      value = text(reply, facts.result);
    } else if (name == "ExecMainStatus") {
      value = into(reply, "i", facts.execMainStatus);
    } else if (name == "LastTriggerUSec") {
      value = into(reply, "t", facts.lastTriggerUSec);
    } else if (name == "Unit") {
      value = text(reply, facts.triggers);
    } else {
      value = reply.skip("v");
    }
    if (!value) {
      return wrap("unit property " + std::string(name), value.error());
    }
    if (auto exited = reply.exitContainer(); !exited) {
      return wrap("unit properties", exited.error());
    }
  }
  if (auto exited = reply.exitContainer(); !exited) {
    return wrap("unit properties", exited.error());
  }
  // A reply with no LoadState is treated as unreadable, not as an unloaded unit.
  if (facts.loadState.empty()) {
    return fail("unit properties: no LoadState");
  }
  return facts;
}

Managers::Managers(Options options) : options_(std::move(options)) {
  buses_.reserve(options_.managers.size());
  for (const Opener& open : options_.managers) {
    // Each opener captures this and a reference into options_.managers, and reads library_ only
    // when first called, so the Managers must stay at its address and read must load the library
    // before any bus opens.
    buses_.emplace_back([this, &open] { return open(*library_); });
  }
}

Managers::Options Managers::forAgent(bool systemService) {
  Options out;
  if (!systemService) {
    // When not a system service, the user manager is asked first and the system manager second.
    out.managers.emplace_back([](const LibraryPtr& library) { return Bus::user(library); });
  }
  out.managers.emplace_back([](const LibraryPtr& library) { return Bus::system(library); });
  return out;
}

// Answers are indexed like units; a unit that no manager could report stays nullopt.
std::vector<std::optional<UnitFacts>> Managers::read(const std::vector<std::string>& units) {
  std::vector<std::optional<UnitFacts>> out(units.size());
  if (units.empty()) {
    return out;
  }
  // Serializes reads, so each bus is used by one thread at a time.
  std::lock_guard lock(mutex_);
  if (!library_) {
    auto loaded = options_.load ? options_.load() : Library::open();
    if (!loaded) {
      // Without the library nothing can be known; it is not looked for again.
      library_ = LibraryPtr();
      return out;
    }
    library_ = *loaded;
  }
  // An empty pointer records a failed load; each later read returns every unit as unknown without
  // trying again.
  if (!*library_) {
    return out;
  }
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Names longer than a unit name can be are never asked and stay nullopt.
    if (units[i].size() <= kMaxUnitName) {
      pending.push_back(i);
    }
  }
  for (std::size_t m = 0; m < buses_.size() && !pending.empty(); ++m) {
    auto connected = buses_[m].get();
    // An unreachable manager is skipped; its units stay pending for the next one.
    if (!connected) {
      continue;
    }
    Bus& bus = **connected;
    std::vector<Message> calls;
    std::vector<std::size_t> asked;
    for (const std::size_t i : pending) {
      auto call = bus.methodCall(
          {kSystemdName, unitObjectPath(units[i]), "org.freedesktop.DBus.Properties", "GetAll"});
      // An empty interface name asks GetAll for the properties of every interface; a call that
      // cannot be built is not sent.
      if (!call || !call->append("s", "")) {
        continue;
      }
      calls.push_back(std::move(*call));
      asked.push_back(i);
    }
    auto answers = bus.callAll(calls, options_.limit);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < answers.size(); ++k) {
      if (!answers[k]) {
        next.push_back(asked[k]);
        continue;
      }
      auto facts = parseUnitFacts(*answers[k]);
      // A unit this manager does not know is passed on, so a system service missing from the user
      // manager is looked up on the system bus.
      if (!facts || facts->loadState == "not-found") {
        next.push_back(asked[k]);
        continue;
      }
      out[asked[k]] = std::move(*facts);
    }
    pending = std::move(next);
  }
  return out;
}

}  // namespace bw::sdbus
