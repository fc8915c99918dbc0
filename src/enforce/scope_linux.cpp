// Transient scopes of network blocks (see scope_linux.h).
#include "enforce/scope_linux.h"

#include <system_error>

#include "core/text.h"

namespace bw::enforce {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      out.push_back(part);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

bw::Result<void> appendPids(sdbus::Message& call, const std::vector<std::int64_t>& pids) {
  if (auto opened = call.openContainer('a', "u"); !opened) {
    return opened;
  }
  for (const std::int64_t pid : pids) {
    const auto value = static_cast<std::uint32_t>(pid);
    if (auto appended = call.append("u", value); !appended) {
      return appended;
    }
  }
  return call.closeContainer();
}

}  // namespace

bool systemdManagesCgroups(const std::filesystem::path& root) {
  std::error_code error;
  return std::filesystem::is_directory(root / "run/systemd/system", error);
}

std::optional<UnitPlace> placeIn(std::string_view cgroup, std::string_view unit) {
  const auto parts = components(cgroup);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != unit) {
      continue;
    }
    UnitPlace out{.unit = std::string(unit), .subcgroup = {}, .slice = {}};
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      out.subcgroup += (out.subcgroup.empty() ? "" : "/") + std::string(parts[j]);
    }
    if (i > 0 && parts[i - 1].ends_with(".slice")) {
      out.slice = std::string(parts[i - 1]);
    }
    return out;
  }
  return std::nullopt;
}

std::string scopeName(bool interpreter, std::uint64_t device, std::uint64_t inode, std::int64_t pid) {
  if (interpreter) {
    return "bw-block-" + std::to_string(inode) + "-" + std::to_string(pid) + ".scope";
  }
  return "bw-block-" + std::to_string(device) + "-" + std::to_string(inode) + "-" + std::to_string(pid) + ".scope";
}

SystemdBus::SystemdBus(std::string library, std::string address)
    : library_(std::move(library)),
      address_(std::move(address)),
      bus_([this] { return address_.empty() ? sdbus::Bus::system(loaded_) : sdbus::Bus::at(loaded_, address_); }) {}

bw::Result<sdbus::Bus*> SystemdBus::get() {
  if (!loaded_) {
    auto opened = sdbus::Library::open(library_);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    loaded_ = std::move(*opened);
  }
  return bus_.get();
}

bw::Result<sdbus::Message> SystemdBus::managerCall(const char* member) {
  auto b = get();
  if (!b) {
    return std::unexpected(b.error());
  }
  return (*b)->methodCall({kSystemd, kManagerPath, kManager, member});
}

SystemdScopes::SystemdScopes(std::string library, std::string address) : bus_(std::move(library), std::move(address)) {}

bw::Result<void> SystemdScopes::start(const std::string& unit, const std::string& slice,
                                      const std::string& description, const std::vector<std::int64_t>& pids,
                                      const std::string& partOf) {
  auto b = bus_.get();
  if (!b) {
    return std::unexpected(b.error());
  }
  auto call = bus_.managerCall("StartTransientUnit");
  if (!call) {
    return std::unexpected(call.error());
  }
  auto built = [&]() -> bw::Result<void> {
    if (auto r = call->append("ss", unit.c_str(), "fail"); !r) {
      return r;
    }
    if (auto r = call->openContainer('a', "(sv)"); !r) {
      return r;
    }
    if (auto r = call->openContainer('r', "sv"); !r) {
      return r;
    }
    if (auto r = call->append("s", "PIDs"); !r) {
      return r;
    }
    if (auto r = call->openContainer('v', "au"); !r) {
      return r;
    }
    if (auto r = appendPids(*call, pids); !r) {
      return r;
    }
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    if (!slice.empty()) {
      if (auto r = call->append("(sv)", "Slice", "s", slice.c_str()); !r) {
        return r;
      }
    }
    if (auto r = call->append("(sv)", "Description", "s", description.c_str()); !r) {
      return r;
    }
    // An emptied scope goes at once, failed or not, so its name is free.
    if (auto r = call->append("(sv)", "CollectMode", "s", "inactive-or-failed"); !r) {
      return r;
    }
    // systemd moves processes into a unit (AttachProcessesToUnit) only when
    // the unit is delegated; a later process of the program joins the scope
    // that way.
    if (auto r = call->append("(sv)", "Delegate", "b", 1); !r) {
      return r;
    }
    // The processes keep following their unit: stopping it stops the scope.
    if (!partOf.empty()) {
      if (auto r = call->append("(sv)", "PartOf", "as", 1, partOf.c_str()); !r) {
        return r;
      }
    }
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    return call->append("a(sa(sv))", 0);
  }();
  if (!built) {
    return std::unexpected(built.error());
  }
  if (auto reply = (*b)->call(*call); !reply) {
    return wrap("start " + unit, reply.error());
  }
  return {};
}

bw::Result<void> SystemdScopes::attach(const std::string& unit, const std::string& subcgroup,
                                       const std::vector<std::int64_t>& pids) {
  auto b = bus_.get();
  if (!b) {
    return std::unexpected(b.error());
  }
  auto call = bus_.managerCall("AttachProcessesToUnit");
  if (!call) {
    return std::unexpected(call.error());
  }
  if (auto r = call->append("ss", unit.c_str(), subcgroup.c_str()); !r) {
    return r;
  }
  if (auto r = appendPids(*call, pids); !r) {
    return r;
  }
  if (auto reply = (*b)->call(*call); !reply) {
    return wrap("attach to " + unit, reply.error());
  }
  return {};
}

bw::Result<UnitPlace> SystemdScopes::unitOf(const std::string& cgroup) {
  auto b = bus_.get();
  if (!b) {
    return std::unexpected(b.error());
  }
  auto call = bus_.managerCall("GetUnitByControlGroup");
  if (!call) {
    return std::unexpected(call.error());
  }
  const std::string path = "/" + cgroup;
  if (auto r = call->append("s", path.c_str()); !r) {
    return std::unexpected(r.error());
  }
  auto reply = (*b)->call(*call);
  if (!reply) {
    return wrap("the unit of " + path, reply.error());
  }
  const char* object = nullptr;
  if (auto r = reply->read("o", &object); !r || !*r || object == nullptr) {
    return fail("the unit of " + path + ": no object path");
  }
  auto get = (*b)->methodCall({kSystemd, object, "org.freedesktop.DBus.Properties", "Get"});
  if (!get) {
    return std::unexpected(get.error());
  }
  if (auto r = get->append("ss", "org.freedesktop.systemd1.Unit", "Id"); !r) {
    return std::unexpected(r.error());
  }
  auto id = (*b)->call(*get);
  if (!id) {
    return wrap("the unit of " + path, id.error());
  }
  const char* name = nullptr;
  if (auto r = id->readVariant("s", &name); !r || name == nullptr) {
    return fail("the unit of " + path + ": no name");
  }
  auto place = placeIn(cgroup, name);
  if (!place) {
    return fail("the unit of " + path + ": " + name + " is not on the path");
  }
  return *place;
}

}  // namespace bw::enforce
