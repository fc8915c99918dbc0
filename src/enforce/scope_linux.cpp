// Transient scopes of network blocks (see scope_linux.h).
#include "enforce/scope_linux.h"

#include <system_error>

#include "core/text.h"
#include "sdbus/systemd.h"

namespace bw::enforce {
namespace {

// Well-known name, object path and interface of systemd's manager; every manager call and the
// JobRemoved match below use them.
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// Splits a slash-separated path into its non-empty parts, so leading, trailing and doubled slashes
// vanish: "/a//b/" gives {"a", "b"}, and an empty path gives no parts.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      out.push_back(part);
    }
    // With no slash left, the remaining text was the last part and the loop ends.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// JobRemoved(u id, o job, s unit, s result) of the manager: marks the job
// waited for as finished when the manager that queued it says so.
int jobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  // userdata is SystemdScopes::wait_, registered by watchJobs; this handler runs from inside the
  // bus processing in start's wait loop.
  auto& wait = *static_cast<SystemdScopes::JobWait*>(userdata);
  // An empty path means no start() is waiting, because start clears it on every exit, so
  // JobRemoved signals arriving between calls are ignored.
  if (wait.path.empty() || !wait.library) {
    return 0;
  }
  const auto& fn = wait.library->fn();
  // Only the unique name that answered StartTransientUnit is accepted, so a signal of the same
  // shape from any other sender cannot end the wait.
  const char* sender = fn.message_get_sender(m);
  if (sender == nullptr || wait.manager != sender) {
    return 0;
  }
  // The handler does not own m, so a reference is taken with message_ref before the message is
  // wrapped for reading.
  sdbus::Message message(wait.library, fn.message_ref(m));
  std::uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  // A failed or empty read, or a job without a path, leaves the wait untouched.
  if (auto read = message.read("uoss", &id, &job, &unit, &result); !read || !*read || job == nullptr) {
    return 0;
  }
  // Jobs are told apart by object path; removals of other jobs pass through without effect.
  if (wait.path == job) {
    wait.done = true;
    // A missing result is stored as "", which start() then reports as a job that did not end
    // "done".
    wait.result = result == nullptr ? "" : result;
  }
  return 0;
}

// Writes the pids as the "au" array systemd expects, each pid cast to the 32-bit wire type; any
// failure returns at once, and the callers then drop the message instead of sending it.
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

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so such a host counts as not managed by systemd; with root "/" the folder tested is
// "/run/systemd/system".
bool systemdManagesCgroups(const std::filesystem::path& root) {
  std::error_code error;
  return std::filesystem::is_directory(root / "run/systemd/system", error);
}

// Example: cgroup "system.slice/foo.service/a/b" and unit "foo.service" give parts [system.slice,
// foo.service, a, b]; the match at index 1 yields subcgroup "a/b" and slice "system.slice". Only
// the first matching component counts, and no match gives nullopt.
std::optional<UnitPlace> placeIn(std::string_view cgroup, std::string_view unit) {
  const auto parts = components(cgroup);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != unit) {
      continue;
    }
    UnitPlace out{.unit = std::string(unit), .subcgroup = {}, .slice = {}};
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      // Rejoins the deeper parts with single slashes, so the subcgroup never carries a leading or
      // doubled slash, whatever the input had.
      out.subcgroup += (out.subcgroup.empty() ? "" : "/") + std::string(parts[j]);
    }
    // Only the component directly above the unit can be its slice, and only when it ends in
    // ".slice"; a unit at the top of the path has no slice.
    if (i > 0 && parts[i - 1].ends_with(".slice")) {
      out.slice = std::string(parts[i - 1]);
    }
    return out;
  }
  return std::nullopt;
}

// Example: (false, 2049, 131, 4242) gives "bw-block-2049-131-4242.scope"; with interpreter true
// the device is left out: "bw-block-131-4242.scope".
std::string scopeName(bool interpreter, std::uint64_t device, std::uint64_t inode, std::int64_t pid) {
  if (interpreter) {
    return "bw-block-" + std::to_string(inode) + "-" + std::to_string(pid) + ".scope";
  }
  return "bw-block-" + std::to_string(device) + "-" + std::to_string(inode) + "-" + std::to_string(pid) + ".scope";
}

// The lambda reads loaded_ when the bus connects, not at construction; get() fills loaded_ before
// asking bus_ for a connection. An empty address selects the system bus.
SystemdBus::SystemdBus(std::string library, std::string address)
    : library_(std::move(library)),
      address_(std::move(address)),
      bus_([this] { return address_.empty() ? sdbus::Bus::system(loaded_) : sdbus::Bus::at(loaded_, address_); }) {}

// A failed load leaves loaded_ empty, so the next call tries to open the library again.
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

// Used by attach and askUnitOf to build a manager method call on the current connection.
bw::Result<sdbus::Message> SystemdBus::managerCall(const char* member) {
  auto b = get();
  if (!b) {
    return std::unexpected(b.error());
  }
  return (*b)->methodCall({kSystemd, kManagerPath, kManager, member});
}

SystemdScopes::SystemdScopes(std::string library, std::string address) : bus_(std::move(library), std::move(address)) {}

// Steps in order: make sure JobRemoved is watched, build and send StartTransientUnit, read the job
// path and the answering sender, pump the bus until the handler marks the job finished or the
// limit passes, then ask systemd for the scope's cgroup.
bw::Result<std::string> SystemdScopes::start(const std::string& unit, const std::string& slice,
                                             const std::string& description, const std::vector<std::int64_t>& pids,
                                             const std::string& partOf, std::chrono::milliseconds limit) {
  auto b = bus_.get();
  if (!b) {
    return std::unexpected(b.error());
  }
  // The match must exist before the call goes out: the job can finish and its JobRemoved arrive
  // before the reply is read, and a signal without a match never reaches the handler.
  if (auto watched = watchJobs(**b); !watched) {
    return wrap("start " + unit, watched.error());
  }
  auto call = (*b)->methodCall({kSystemd, kManagerPath, kManager, "StartTransientUnit"});
  if (!call) {
    return std::unexpected(call.error());
  }
  auto built = [&]() -> bw::Result<void> {
    // "fail" is the job mode: the start fails instead of replacing conflicting jobs already
    // queued.
    if (auto r = call->append("ss", unit.c_str(), "fail"); !r) {
      return r;
    }
    // The properties are an array of (name, variant) structs; PIDs is built container by container
    // because its value is an array inside a variant, while the plain properties go through
    // append's "(sv)" form.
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
      // An "as" value is written as its element count followed by the strings, here one.
      if (auto r = call->append("(sv)", "PartOf", "as", 1, partOf.c_str()); !r) {
        return r;
      }
    }
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    // The last argument is the empty array of auxiliary units.
    return call->append("a(sa(sv))", 0);
  }();
  if (!built) {
    return std::unexpected(built.error());
  }
  // The reply carries only the job's object path.
  auto reply = (*b)->call(*call);
  if (!reply) {
    return wrap("start " + unit, reply.error());
  }
  const char* job = nullptr;
  // The reply's sender is the manager's unique name, which the handler compares against each
  // JobRemoved sender.
  const char* manager = bus_.library()->fn().message_get_sender(reply->get());
  if (auto read = reply->read("o", &job); !read || !*read || job == nullptr || manager == nullptr) {
    return fail("start " + unit + ": no job");
  }
  // systemd places the processes when the job runs, after the reply.
  wait_ = JobWait{.library = bus_.library(), .path = job, .manager = manager, .done = false, .result = {}};
  // The limit counts from the reply, on the steady clock, so wall-clock changes do not shorten or
  // stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!wait_.done) {
    // A true result means a message was handled and more may be queued, so the loop rechecks done
    // and processes again without blocking.
    auto processed = (*b)->process();
    if (!processed) {
      // Every exit clears the path so the handler ignores later signals while no start is running.
      wait_.path.clear();
      return wrap("start " + unit, processed.error());
    }
    if (*processed) {
      continue;
    }
    // Example: limit 5000 ms with 3200 ms spent lets the bus wait block at most the remaining 1800
    // ms.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      wait_.path.clear();
      return fail("start " + unit + ": systemd's job did not finish within " + std::to_string(limit.count()) + " ms");
    }
    if (auto waited = (*b)->wait(std::chrono::duration_cast<std::chrono::microseconds>(left)); !waited) {
      wait_.path.clear();
      return wrap("start " + unit, waited.error());
    }
  }
  wait_.path.clear();
  // Any other result, such as "failed", "canceled" or "", fails the start.
  if (wait_.result != "done") {
    return fail("start " + unit + ": systemd's job ended \"" + wait_.result + "\"");
  }
  // The cgroup is asked of systemd rather than derived from the unit name, since only systemd's
  // path names this scope.
  return controlGroup(**b, unit);
}

// Keyed on the raw connection: after a reconnect bus.get() differs and the match is added again on
// the new connection.
bw::Result<void> SystemdScopes::watchJobs(sdbus::Bus& bus) {
  if (watching_ == bus.get()) {
    return {};
  }
  // The match filters by path, interface and member only; the sender is checked in the handler,
  // since the manager's unique name is known only from each reply.
  auto slot = sdbus::matchSignal(bus, {.destination = {}, .path = kManagerPath, .interface = kManager,
                                       .member = "JobRemoved"},
                                 jobRemoved, &wait_);
  if (!slot) {
    return std::unexpected(slot.error());
  }
  jobs_ = std::move(*slot);
  // Set only after the slot succeeded, so a failed match is tried again on the next start.
  watching_ = bus.get();
  return {};
}

bw::Result<std::string> SystemdScopes::controlGroup(sdbus::Bus& bus, const std::string& unit) {
  // Properties.Get on the unit's object path, asking for the Scope interface's ControlGroup.
  auto get = bus.methodCall({kSystemd, sdbus::unitObjectPath(unit), "org.freedesktop.DBus.Properties", "Get"});
  if (!get) {
    return std::unexpected(get.error());
  }
  if (auto r = get->append("ss", "org.freedesktop.systemd1.Scope", "ControlGroup"); !r) {
    return std::unexpected(r.error());
  }
  auto reply = bus.call(*get);
  if (!reply) {
    return wrap("the cgroup of " + unit, reply.error());
  }
  const char* path = nullptr;
  if (auto r = reply->readVariant("s", &path); !r || path == nullptr) {
    return fail("the cgroup of " + unit + ": not a text");
  }
  // Leading slashes are stripped so the path is relative to the cgroup v2 mount; the root cgroup
  // "/" becomes empty and is refused.
  std::string_view cgroup = path;
  while (cgroup.starts_with('/')) {
    cgroup.remove_prefix(1);
  }
  if (cgroup.empty()) {
    return fail("the cgroup of " + unit + ": systemd names none");
  }
  return std::string(cgroup);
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

// Example: with "system.slice/foo.service" known as foo.service (below true), the cgroup
// "system.slice/foo.service/a" misses at its own path, hits one level up, and placeIn gives
// subcgroup "a" and slice "system.slice" without any bus call.
bw::Result<UnitPlace> SystemdScopes::unitOf(const std::string& cgroup) {
  // A unit's cgroup is named after it and whatever lies below belongs to it
  // (a slice aside, which holds other units): a unit known for a cgroup at
  // or above this one is the answer, without asking. A slice is known for
  // the very cgroup it was asked for only.
  for (std::string_view at = cgroup;;) {
    if (const auto known = known_.find(std::string(at)); known != known_.end() &&
                                                          (at.size() == cgroup.size() || known->second.below)) {
      // placeIn checks that the cached unit name lies on this path; when it does not, the walk
      // goes on upward.
      if (auto place = placeIn(cgroup, known->second.unit)) {
        return *place;
      }
    }
    // The empty path is tried too before the walk stops.
    if (at.empty()) {
      break;
    }
    const std::size_t slash = at.rfind('/');
    // Drops the last component: "a/b/c", then "a/b", "a" and finally "".
    at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
  }
  auto asked = askUnitOf(cgroup);
  if (asked) {
    // The cache is bounded by clearing it whole at 1024 entries before adding one.
    if (known_.size() >= 1024) {
      known_.clear();
    }
    const bool slice = asked->unit.ends_with(".slice");
    // Example: "system.slice/foo.service/a/b" with subcgroup "a/b" keeps all but 3 + 1 characters:
    // "system.slice/foo.service". This assumes cgroup is written with single slashes and no
    // trailing one, as placeIn rejoins it; a slice is keyed on the asked cgroup itself.
    const std::string own = asked->subcgroup.empty() || slice
                                ? cgroup
                                : cgroup.substr(0, cgroup.size() - asked->subcgroup.size() - 1);
    known_[own] = Known{.unit = asked->unit, .below = !slice};
  }
  // Failures are not cached, so the same cgroup is asked again next time.
  return asked;
}

bw::Result<UnitPlace> SystemdScopes::askUnitOf(const std::string& cgroup) {
  auto b = bus_.get();
  if (!b) {
    return std::unexpected(b.error());
  }
  auto call = bus_.managerCall("GetUnitByControlGroup");
  if (!call) {
    return std::unexpected(call.error());
  }
  // The manager takes an absolute cgroup path, while UnitPlace paths have no leading slash.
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
  // A name that is not a component of the path is refused, since subcgroup and slice could not be
  // derived from it.
  auto place = placeIn(cgroup, name);
  if (!place) {
    return fail("the unit of " + path + ": " + name + " is not on the path");
  }
  return *place;
}

}  // namespace bw::enforce
