/*
 * Serves a private bus the way systemd's manager does, from a table of units that the test fills
 * through set and remove. Unit names map to object paths by systemd's escaping (pathOf) and back
 * again (unitOf). Three fallback vtables under kPrefix answer any path below it, and findUnit
 * decides which interfaces a path shows by its unit's suffix. property reads the table under the
 * mutex through seen. Manager.GetUnit and LoadUnit hand out those paths, but only GetUnit refuses
 * a name that is not in the table.
 */
#include "support/service_manager.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace bw::testing {

namespace {

constexpr const char* kPrefix = "/org/freedesktop/systemd1/unit";

// Accepts lowercase hex digits only, matching what pathOf writes, so unitOf keeps "_2E" as three
// literal characters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// The unit name of an object path under kPrefix ("_2e" is ".").
std::string unitOf(std::string_view path) {
  // Skips the prefix and its slash, so the path must lie under kPrefix, or a shorter path makes
  // substr throw std::out_of_range. Example: ".../unit/foo_2eservice" gives "foo.service".
  const std::string_view label = path.substr(std::strlen(kPrefix) + 1);
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // An underscore becomes a byte only when two hex digits follow it; a trailing "_" or "_x" is
    // copied as it is.
    if (label[i] == '_' && i + 2 < label.size() && hexValue(label[i + 1]) >= 0 && hexValue(label[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(label[i + 1]) * 16 + hexValue(label[i + 2])));
      i += 2;
    } else {
      out.push_back(label[i]);
    }
  }
  return out;
}

// The inverse of unitOf: letters and digits stay, except a digit in first place. Every other byte,
// '_' included, becomes '_' plus two lowercase hex digits, so decoding is unambiguous. Example:
// "a-1.scope" gives ".../a_2d1_2escope" and "1x" gives ".../_31x".
std::string pathOf(std::string_view unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::string(kPrefix) + "/";
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const auto c = static_cast<unsigned char>(unit[i]);
    if (std::isalnum(c) != 0 && !(i == 0 && std::isdigit(c) != 0)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

// The unit at `path` as it reads now: LoadState and the table's entry (an
// empty, inactive one when missing).
struct Seen {
  std::string name;
  bool found = false;
  FakeUnit unit;
};

// Copies the entry under the lock, so the caller reads a snapshot after the lock is released. A
// missing unit keeps FakeUnit's other defaults, so its Result still reads "success".
Seen seen(ServiceManager::State& state, const char* path) {
  Seen out;
  out.name = unitOf(path);
  std::lock_guard lock(state.mutex);
  if (const auto it = state.units.find(out.name); it != state.units.end()) {
    out.found = true;
    out.unit = it->second;
  } else {
    out.unit.activeState = "inactive";
    out.unit.subState = "dead";
  }
  return out;
}

// One callback serves every property of the three vtables, chosen by `name`; a name it does not
// know fails with -ENOENT. "Unit" answers with the timer's triggers field.
int property(sd_bus* /*bus*/, const char* path, const char* /*interface*/, const char* name, sd_bus_message* reply,
             void* userdata, sd_bus_error* /*error*/) {
  auto& state = *static_cast<ServiceManager::State*>(userdata);
  const Seen unit = seen(state, path);
  const std::string_view key = name;
  if (key == "Id") {
    return sd_bus_message_append(reply, "s", unit.name.c_str());
  }
  if (key == "LoadState") {
    return sd_bus_message_append(reply, "s", unit.found ? "loaded" : "not-found");
  }
  if (key == "ActiveState") {
    return sd_bus_message_append(reply, "s", unit.unit.activeState.c_str());
  }
  if (key == "SubState") {
    return sd_bus_message_append(reply, "s", unit.unit.subState.c_str());
  }
  if (key == "Result") {
    return sd_bus_message_append(reply, "s", unit.unit.result.c_str());
  }
  if (key == "ExecMainStatus") {
    return sd_bus_message_append(reply, "i", unit.unit.execMainStatus);
  }
  if (key == "LastTriggerUSec") {
    return sd_bus_message_append(reply, "t", unit.unit.lastTriggerUSec);
  }
  if (key == "Unit") {
    return sd_bus_message_append(reply, "s", unit.unit.triggers.c_str());
  }
  return -ENOENT;
}

// Every unit path exists (systemd loads what is asked for); the Service and
// Timer interfaces only on units of that type.
int findUnit(sd_bus* /*bus*/, const char* path, const char* interface, void* userdata, void** found,
             sd_bus_error* /*error*/) {
  auto& state = *static_cast<ServiceManager::State*>(userdata);
  const std::string name = unitOf(path);
  // Returning 0 hides the interface at this path. For example, "a.timer" shows only the Unit and
  // Timer interfaces, and "a.service" shows only Unit and Service.
  if (std::strcmp(interface, "org.freedesktop.systemd1.Service") == 0 && !endsWith(name, ".service")) {
    return 0;
  }
  if (std::strcmp(interface, "org.freedesktop.systemd1.Timer") == 0 && !endsWith(name, ".timer")) {
    return 0;
  }
  if (std::strcmp(interface, "org.freedesktop.systemd1.Unit") == 0 && state.reads != nullptr) {
    // GetAll asks the Unit interface first; one count per read of a unit.
    state.reads->fetch_add(1);
  }
  *found = userdata;
  // The object found is the shared State, which then reaches property as its userdata.
  return 1;
}

int getUnit(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<ServiceManager::State*>(userdata);
  const char* name = nullptr;
  if (const int r = sd_bus_message_read(call, "s", &name); r < 0) {
    return r;
  }
  // GetUnit and LoadUnit share this handler. LoadUnit answers any name with its path, and reading
  // that path gives LoadState "not-found" when the name is not in the table.
  const bool load = std::strcmp(sd_bus_message_get_member(call), "LoadUnit") == 0;
  {
    std::lock_guard lock(state.mutex);
    if (!load && state.units.find(name) == state.units.end()) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
    }
  }
  return sd_bus_reply_method_return(call, "o", pathOf(name).c_str());
}

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", property, 0, 0),
    SD_BUS_PROPERTY("LoadState", "s", property, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", property, 0, 0),
    SD_BUS_PROPERTY("SubState", "s", property, 0, 0),
    SD_BUS_VTABLE_END,
};
// Result appears in both this vtable and the Timer one, and property answers it from the same
// field for both.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Result", "s", property, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", property, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kTimerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Unit", "s", property, 0, 0),
    SD_BUS_PROPERTY("LastTriggerUSec", "t", property, 0, 0),
    SD_BUS_PROPERTY("Result", "s", property, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnit", "s", "o", getUnit, 0),
    SD_BUS_METHOD("LoadUnit", "s", "o", getUnit, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The handlers get a raw State pointer, and reads points at this object's counter. They rely on
// service_, declared last, being destroyed before reads_ and state_.
ServiceManager::ServiceManager(const std::string& address) {
  state_->reads = &reads_;
  service_ = std::make_unique<BusService>(address, "org.freedesktop.systemd1", [state = state_.get()](sd_bus* bus) {
    sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             kManagerVtable, state);
    sd_bus_add_fallback_vtable(bus, nullptr, kPrefix, "org.freedesktop.systemd1.Unit", kUnitVtable, findUnit, state);
    sd_bus_add_fallback_vtable(bus, nullptr, kPrefix, "org.freedesktop.systemd1.Service", kServiceVtable, findUnit,
                               state);
    sd_bus_add_fallback_vtable(bus, nullptr, kPrefix, "org.freedesktop.systemd1.Timer", kTimerVtable, findUnit,
                               state);
  });
}

// Replaces the whole entry, so any field left unset takes FakeUnit's defaults: an active, running
// unit.
void ServiceManager::set(const std::string& name, FakeUnit unit) {
  std::lock_guard lock(state_->mutex);
  state_->units[name] = std::move(unit);
}

// Afterwards GetUnit answers NoSuchUnit, and the unit's path reads LoadState "not-found".
void ServiceManager::remove(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->units.erase(name);
}

}  // namespace bw::testing
