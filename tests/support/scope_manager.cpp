/*
 * Serves the parts of the systemd manager interface that the tests use, on a private bus, keeping
 * each unit as a cgroup directory under a mount the test gives. StartTransientUnit loads a scope
 * at once and queues a job. runJobs, given to the service as its second callback, later moves the
 * processes into the cgroup once the job is due and emits JobRemoved. AttachProcessesToUnit,
 * GetUnitByControlGroup, GetUnitByPID and StopUnit read or change the same State under its mutex,
 * and findUnit exposes Id and ControlGroup on every loaded unit's path. Every call is logged in
 * State::calls before the root check, so refused calls appear too.
 */
#include "support/scope_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sdbus/systemd.h"

namespace bw::testing {

namespace {

using State = ScopeManager::State;

// Joins pids with commas: {12, 34} gives "12,34", and an empty list gives an empty string.
std::string joined(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (const auto pid : pids) {
    out += (out.empty() ? "" : ",") + std::to_string(pid);
  }
  return out;
}

// Writes each pid to the cgroup's cgroup.procs; false at the first failure.
bool moveInto(const std::filesystem::path& cgroup, const std::vector<std::uint32_t>& pids) {
  // The directory is made first, so a sub-cgroup below a unit can be the target. Each pid gets its
  // own open and write, since a write to cgroup.procs moves one process.
  std::filesystem::create_directories(cgroup);
  for (const auto pid : pids) {
    const int fd = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const std::string text = std::to_string(pid);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      return false;
    }
  }
  return true;
}

// systemd collects a scope once its last process has left.
void collect(State& state) {
  // A transient unit whose cgroup.procs reads empty is unloaded only if rmdir also succeeds; rmdir
  // fails while child cgroups remain, so such a unit is kept. Only the first 256 bytes are read,
  // which is enough to tell whether the file is empty.
  for (auto it = state.transient.begin(); it != state.transient.end();) {
    const auto folder = state.mount / state.units[it->first];
    std::string procs;
    if (const int fd = ::open((folder / "cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      procs.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(fd);
    }
    if (procs.empty() && ::rmdir(folder.c_str()) == 0) {
      state.units.erase(it->first);
      it = state.transient.erase(it);
    } else {
      ++it;
    }
  }
}

// Uses the same form as the job path that startTransientUnit replies with, so JobRemoved names the
// object the caller was given.
std::string jobPath(std::uint32_t id) { return "/org/freedesktop/systemd1/job/" + std::to_string(id); }

// Appends an au array to `out`. Returns true only when every element was read and the array was
// left; a failed element read gives false.
bool readPids(sd_bus_message* m, std::vector<std::uint32_t>& out) {
  if (sd_bus_message_enter_container(m, 'a', "u") < 0) {
    return false;
  }
  std::uint32_t pid = 0;
  int r = 0;
  while ((r = sd_bus_message_read(m, "u", &pid)) > 0) {
    out.push_back(pid);
  }
  return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

// systemd lets only root (or polkit, which has no rule for it here) make
// units and move processes between them; everyone else is asked to
// authenticate, which a service cannot.
bool fromRoot(sd_bus_message* m) {
  sd_bus_creds* creds = nullptr;
  // Starts at 1, so a sender whose credentials cannot be queried counts as not root.
  uid_t uid = 1;
  const bool known =
      sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) >= 0 && sd_bus_creds_get_euid(creds, &uid) >= 0;
  sd_bus_creds_unref(creds);
  return known && uid == 0;
}

int refuse(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                          "Interactive authentication required.");
}

// What StartTransientUnit carries for one unit.
struct Properties {
  // Only these four values are kept for the handler; every property, kept or not, is still written
  // into the call text.
  std::vector<std::uint32_t> pids;
  std::string slice;
  bool delegate = false;
  std::string calendar;  // a timer's OnCalendar
};

// Reads an a(sv) of unit properties, written to `call` as " Key=value".
int readProperties(sd_bus_message* m, std::string& call, Properties& out, sd_bus_error* error) {
  // The variant's type is peeked first and picks the branch. PIDs, PartOf, TimersCalendar and
  // ExecStart are matched by key and type, any other b, t or s by type alone, and the rest are
  // skipped and logged as "Key=?". Any failed read sets InvalidArgs and returns that negative
  // error.
  if (sd_bus_message_enter_container(m, 'a', "(sv)") < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad properties");
  }
  while (sd_bus_message_enter_container(m, 'r', "sv") > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    char type = 0;
    if (sd_bus_message_read(m, "s", &key) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad property");
    }
    if (std::strcmp(key, "PIDs") == 0 && std::strcmp(contents, "au") == 0) {
      if (sd_bus_message_enter_container(m, 'v', "au") < 0 || !readPids(m, out.pids) ||
          sd_bus_message_exit_container(m) < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad PIDs");
      }
      // PIDs [12, 34] adds " PIDs=12,34".
      call += " PIDs=" + joined(out.pids);
    } else if (std::strcmp(contents, "b") == 0) {
      int value = 0;
      if (sd_bus_message_read(m, "v", "b", &value) < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad value");
      }
      // Only a boolean named Delegate sets delegate; every boolean is logged as true or false.
      if (std::strcmp(key, "Delegate") == 0) {
        out.delegate = value != 0;
      }
      call += std::string(" ") + key + "=" + (value != 0 ? "true" : "false");
    } else if (std::strcmp(contents, "t") == 0) {
      std::uint64_t value = 0;
      if (sd_bus_message_read(m, "v", "t", &value) < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad value");
      }
      call += std::string(" ") + key + "=" + std::to_string(value);
    } else if (std::strcmp(key, "PartOf") == 0 && std::strcmp(contents, "as") == 0) {
      char** names = nullptr;
      if (sd_bus_message_enter_container(m, 'v', "as") < 0 || sd_bus_message_read_strv(m, &names) < 0 ||
          sd_bus_message_exit_container(m) < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad PartOf");
      }
      std::string list;
      // Each string is freed after it is copied, and then the array itself; a null array gives an
      // empty list.
      for (char** n = names; n != nullptr && *n != nullptr; ++n) {
        list += (list.empty() ? "" : ",") + std::string(*n);
        std::free(*n);
      }
      std::free(names);
      call += " PartOf=" + list;
    } else if (std::strcmp(key, "TimersCalendar") == 0 && std::strcmp(contents, "a(ss)") == 0) {
      // [(base, spec), ...]: "OnCalendar:<spec>"
      if (sd_bus_message_enter_container(m, 'v', "a(ss)") < 0 || sd_bus_message_enter_container(m, 'a', "(ss)") < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad TimersCalendar");
      }
      std::string list;
      const char* base = nullptr;
      const char* spec = nullptr;
      // [("OnCalendar", "daily")] logs " TimersCalendar=OnCalendar:daily" and sets calendar. With
      // several OnCalendar entries, the last one is kept.
      while (sd_bus_message_read(m, "(ss)", &base, &spec) > 0) {
        list += (list.empty() ? "" : ",") + std::string(base) + ":" + spec;
        if (std::strcmp(base, "OnCalendar") == 0) {
          out.calendar = spec;
        }
      }
      // Leaves the array and then the variant; the record itself is left after the branch.
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
      call += " TimersCalendar=" + list;
    } else if (std::strcmp(key, "ExecStart") == 0 && std::strcmp(contents, "a(sasb)") == 0) {
      // [(path, argv, ignore failure), ...]: "<path> <argv ...>" each
      if (sd_bus_message_enter_container(m, 'v', "a(sasb)") < 0 ||
          sd_bus_message_enter_container(m, 'a', "(sasb)") < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad ExecStart");
      }
      std::string list;
      // Each entry logs its path followed by each argv word in brackets, with entries joined by
      // ';': ("/bin/x", ["x", "-a"], false) gives "/bin/x [x] [-a]". The flag is read but not
      // logged.
      while (sd_bus_message_enter_container(m, 'r', "sasb") > 0) {
        const char* path = nullptr;
        char** argv = nullptr;
        int ignore = 0;
        sd_bus_message_read(m, "s", &path);
        sd_bus_message_read_strv(m, &argv);
        sd_bus_message_read(m, "b", &ignore);
        sd_bus_message_exit_container(m);
        list += (list.empty() ? "" : ";") + std::string(path != nullptr ? path : "");
        for (char** a = argv; a != nullptr && *a != nullptr; ++a) {
          list += " [" + std::string(*a) + "]";
          std::free(*a);
        }
        std::free(argv);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
      call += " ExecStart=" + list;
    } else if (std::strcmp(contents, "s") == 0) {
      const char* value = nullptr;
      if (sd_bus_message_read(m, "v", "s", &value) < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad value");
      }
      call += std::string(" ") + key + "=" + value;
      // Kept so that startTransientUnit can choose the cgroup's parent from it.
      if (std::strcmp(key, "Slice") == 0) {
        out.slice = value;
      }
    } else {
      sd_bus_message_skip(m, "v");
      call += std::string(" ") + key + "=?";
    }
    // Leaves the (sv) record so that the loop can enter the next one.
    sd_bus_message_exit_container(m);
  }
  // Leaves the a(sv) array, so the caller's next read starts at the argument after it.
  sd_bus_message_exit_container(m);
  return 0;
}

// Handles StartTransientUnit(name, mode, properties, auxiliary units). The whole message is parsed
// and logged before the lock is taken and the root check is made. A timer is recorded with its
// calendar and answered at once. A scope is loaded and a job queued, and the reply carries the
// job's path.
int startTransientUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(m, "ss", &name, &mode) < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  std::string call = std::string("StartTransientUnit ") + name + " " + mode;
  Properties main;
  if (const int r = readProperties(m, call, main, error); r < 0) {
    return r;
  }
  // The auxiliary units (a timer's service): " + <name>" and their
  // properties.
  std::vector<std::string> auxiliary;
  // The auxiliary units' properties are parsed only for the log; only their names are collected.
  if (sd_bus_message_enter_container(m, 'a', "(sa(sv))") < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad auxiliary units");
  }
  while (sd_bus_message_enter_container(m, 'r', "sa(sv)") > 0) {
    const char* aux = nullptr;
    Properties ignored;
    if (sd_bus_message_read(m, "s", &aux) < 0) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad auxiliary unit");
    }
    call += std::string(" + ") + aux;
    if (const int r = readProperties(m, call, ignored, error); r < 0) {
      return r;
    }
    auxiliary.emplace_back(aux);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  // The call is recorded before the checks, so it is logged even when it is then refused or fails.
  std::lock_guard lock(state.mutex);
  state.calls.push_back(call);
  if (!fromRoot(m)) {
    return refuse(error);
  }
  // A name already held by a unit or a timer gets UnitExists, so starting the same scope again
  // fails until collect, a failed job or drop unloads it.
  if (state.units.contains(name) || state.timers.contains(name)) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.UnitExists", "Unit %s already exists.", name);
  }
  // The counter rises for every accepted start, timer or scope, so job ids are unique across both;
  // the scope branch reads the same value back as its id.
  const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(++state.jobs);
  if (std::string_view(name).ends_with(".timer")) {
    // A timer needs an OnCalendar entry; it creates no cgroup and queues no job.
    if (main.calendar.empty()) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Timer has no trigger.");
    }
    state.timers[name] = main.calendar;
    return sd_bus_reply_method_return(m, "o", job.c_str());
  }
  if (main.pids.empty()) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No PIDs specified.");
  }
  // With slice "a-b.slice" and base "x", the cgroup is "x/a.slice/a-b.slice/<name>". With no Slice
  // the unit goes under system.slice, and "-.slice" puts it directly under base.
  const std::string under = slicePath(main.slice.empty() ? "system.slice" : main.slice);
  const std::string cgroup = state.base + (under.empty() ? "" : "/" + under) + "/" + name;
  // The unit is loaded at once; its job starts it (and places the
  // processes) after the answer.
  state.units[name] = cgroup;
  // Only units started over the bus are marked transient, so collect never removes units made by
  // addUnit.
  state.transient[name] = true;
  const auto id = static_cast<std::uint32_t>(state.jobs);
  // due is now plus the delay set through delayJobs, which lets a test see a unit that is loaded
  // but not yet started.
  state.queued.push_back(State::Job{.id = id,
                                    .unit = name,
                                    .pids = main.pids,
                                    .delegate = main.delegate,
                                    .due = std::chrono::steady_clock::now() + state.delay});
  return sd_bus_reply_method_return(m, "o", jobPath(id).c_str());
}

// StopUnit: a timer goes (as a transient one does once stopped).
int stopUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  // Only timers can be stopped; a scope's name gets NoSuchUnit. A stopped timer is erased and the
  // reply names a new job, for which no JobRemoved is emitted.
  auto& state = *static_cast<State*>(userdata);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(m, "ss", &name, &mode) < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  std::lock_guard lock(state.mutex);
  state.calls.push_back(std::string("StopUnit ") + name + " " + mode);
  if (!fromRoot(m)) {
    return refuse(error);
  }
  if (state.timers.erase(name) == 0) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
  }
  const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(++state.jobs);
  return sd_bus_reply_method_return(m, "o", job.c_str());
}

// Runs the jobs that are due: the scope's processes are placed and
// JobRemoved says how it went.
void runJobs(State& state, sd_bus* bus) {
  // Due jobs are taken out in one pass under the lock. Each is then run under its own lock, and
  // its signal is emitted with the lock released.
  std::vector<State::Job> due;
  {
    std::lock_guard lock(state.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = state.queued.begin(); it != state.queued.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = state.queued.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& job : due) {
    const char* result = "done";
    {
      std::lock_guard lock(state.mutex);
      // A failed move removes the cgroup directory and unloads the unit, so the name can be
      // started again. A successful one marks the unit started, which makes its ControlGroup
      // property non-empty.
      const std::string cgroup = state.units[job.unit];
      if (moveInto(state.mount / cgroup, job.pids)) {
        state.started.insert(job.unit);
        if (job.delegate) {
          state.delegated.insert(job.unit);
        }
      } else {
        result = "failed";
        ::rmdir((state.mount / cgroup).c_str());
        state.units.erase(job.unit);
        state.transient.erase(job.unit);
      }
    }
    // JobRemoved(id, job path, unit, result) carries "done" or "failed".
    sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "JobRemoved", "uoss",
                       job.id, jobPath(job.id).c_str(), job.unit.c_str(), result);
  }
}

// Handles AttachProcessesToUnit(unit, sub-cgroup, pids). Only a loaded, delegated unit accepts
// processes, and they go into its cgroup joined with `sub`, which is made if absent. collect then
// unloads any transient unit left with no process, such as a scope whose last process just moved
// away.
int attachProcessesToUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  const char* name = nullptr;
  const char* sub = nullptr;
  std::vector<std::uint32_t> pids;
  if (sd_bus_message_read(m, "ss", &name, &sub) < 0 || !readPids(m, pids)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  std::lock_guard lock(state.mutex);
  state.calls.push_back(std::string("AttachProcessesToUnit ") + name + " " + sub + " " + joined(pids));
  if (!fromRoot(m)) {
    return refuse(error);
  }
  const auto unit = state.units.find(name);
  if (unit == state.units.end()) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
  }
  if (!state.delegated.contains(name)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                            "Process migration not available on non-delegated units.");
  }
  const auto folder = state.mount / unit->second / sub;
  if (!moveInto(folder, pids)) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_FAILED, "cannot move the processes to %s", name);
  }
  collect(state);
  return sd_bus_reply_method_return(m, "");
}

// The unit whose cgroup is `cgroup` or holds it.
const std::string* unitHolding(const State& state, std::string_view cgroup) {
  // Strips the leading slashes, then shortens the path one component at a time until a unit's
  // cgroup matches exactly. For "/x/s.slice/u.scope/w" it tries x/s.slice/u.scope/w, then
  // x/s.slice/u.scope, then x/s.slice, then x. The deepest unit wins, and nullptr means no unit
  // matched.
  while (cgroup.starts_with('/')) {
    cgroup.remove_prefix(1);
  }
  while (!cgroup.empty()) {
    for (const auto& [name, at] : state.units) {
      if (at == cgroup) {
        return &name;
      }
    }
    const std::size_t slash = cgroup.rfind('/');
    cgroup = slash == std::string_view::npos ? std::string_view() : cgroup.substr(0, slash);
  }
  return nullptr;
}

int getUnitByControlGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  const char* path = nullptr;
  if (sd_bus_message_read(m, "s", &path) < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  std::lock_guard lock(state.mutex);
  state.calls.push_back(std::string("GetUnitByControlGroup ") + path);
  if (const std::string* unit = unitHolding(state, path)) {
    return sd_bus_reply_method_return(m, "o", sdbus::unitObjectPath(*unit).c_str());
  }
  return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoUnitForControlGroup", "No unit for control group %s",
                           path);
}

// As systemd: the unit whose cgroup holds the process (systemd knows its
// own tree; a cgroup made below a delegated unit stays that unit's).
int getUnitByPID(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  std::uint32_t pid = 0;
  if (sd_bus_message_read(m, "u", &pid) < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  // Takes the cgroup v2 line "0::/path" from /proc/<pid>/cgroup, up to its newline or the end of
  // the text read. An unknown pid or a missing line leaves cgroup empty, and the answer is then
  // NoUnitForPID. The file is read before the lock is taken.
  std::string cgroup;
  if (const int fd = ::open(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string_view text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (const std::size_t at = text.find("0::/"); at != std::string_view::npos) {
      cgroup = std::string(text.substr(at + 4, text.find('\n', at) - at - 4));
    }
  }
  std::lock_guard lock(state.mutex);
  state.calls.push_back("GetUnitByPID " + std::to_string(pid));
  if (const std::string* unit = unitHolding(state, cgroup)) {
    return sd_bus_reply_method_return(m, "o", sdbus::unitObjectPath(*unit).c_str());
  }
  return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoUnitForPID", "PID %u does not belong to any loaded unit.",
                           pid);
}

// Property getters find the unit by comparing each unit's object path with the requested path; an
// unmatched path returns -ENOENT.
int unitId(sd_bus* /*bus*/, const char* path, const char* /*interface*/, const char* /*name*/, sd_bus_message* reply,
           void* userdata, sd_bus_error* /*error*/) {
  auto& state = *static_cast<State*>(userdata);
  std::lock_guard lock(state.mutex);
  for (const auto& [name, at] : state.units) {
    if (sdbus::unitObjectPath(name) == path) {
      return sd_bus_message_append(reply, "s", name.c_str());
    }
  }
  return -ENOENT;
}

int scopeControlGroup(sd_bus* /*bus*/, const char* path, const char* /*interface*/, const char* /*name*/,
                      sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto& state = *static_cast<State*>(userdata);
  std::lock_guard lock(state.mutex);
  for (const auto& [name, at] : state.units) {
    if (sdbus::unitObjectPath(name) == path) {
      // "/" plus the cgroup once the unit has started; empty while its job is still queued.
      const std::string cgroup = state.started.contains(name) ? "/" + at : std::string();
      return sd_bus_message_append(reply, "s", cgroup.c_str());
    }
  }
  return -ENOENT;
}

// Objects exist only on the paths of loaded units, so an unknown or unloaded unit has no Unit or
// Scope interface. The State is passed on as the object's userdata.
int findUnit(sd_bus* /*bus*/, const char* path, const char* /*interface*/, void* userdata, void** found,
             sd_bus_error* /*error*/) {
  auto& state = *static_cast<State*>(userdata);
  std::lock_guard lock(state.mutex);
  for (const auto& [name, at] : state.units) {
    if (sdbus::unitObjectPath(name) == path) {
      *found = userdata;
      return 1;
    }
  }
  return 0;
}

// The manager methods served; each input signature is the one its handler reads.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", startTransientUnit, 0),
    SD_BUS_METHOD("AttachProcessesToUnit", "ssau", "", attachProcessesToUnit, 0),
    SD_BUS_METHOD("GetUnitByControlGroup", "s", "o", getUnitByControlGroup, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, 0),
    SD_BUS_METHOD("GetUnitByPID", "u", "o", getUnitByPID, 0),
    SD_BUS_VTABLE_END,
};
// Every loaded unit's path carries both Unit.Id and Scope.ControlGroup. Timers are kept outside
// units, so they have no object.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", unitId, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kScopeVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ControlGroup", "s", scopeControlGroup, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Maps a slice name to its nested path, with one parent per dash: "a-b-c.slice" gives
// "a.slice/a-b.slice/a-b-c.slice". "-.slice" and names not ending in ".slice" give an empty
// string, which puts the unit under base itself. The 6 is the length of ".slice".
std::string slicePath(const std::string& slice) {
  if (slice == "-.slice" || !slice.ends_with(".slice")) {
    return {};
  }
  const std::string stem = slice.substr(0, slice.size() - 6);
  std::string out;
  for (std::size_t dash = stem.find('-'); dash != std::string::npos; dash = stem.find('-', dash + 1)) {
    out += stem.substr(0, dash) + ".slice/";
  }
  return out + slice;
}

// state_ owns the State while the bus callbacks hold its raw pointer. The first callback registers
// the objects on the bus, and the second runs the due jobs.
ScopeManager::ScopeManager(const std::string& address, std::filesystem::path mount, std::string base) {
  state_->mount = std::move(mount);
  state_->base = std::move(base);
  service_ = std::make_unique<BusService>(
      address, "org.freedesktop.systemd1",
      [state = state_.get()](sd_bus* bus) {
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 kManagerVtable, state);
        // The fallback tables cover every path under the unit prefix, and findUnit decides which
        // of those paths exist.
        sd_bus_add_fallback_vtable(bus, nullptr, sdbus::kUnitPathPrefix, "org.freedesktop.systemd1.Unit",
                                   kUnitVtable, findUnit, state);
        sd_bus_add_fallback_vtable(bus, nullptr, sdbus::kUnitPathPrefix, "org.freedesktop.systemd1.Scope",
                                   kScopeVtable, findUnit, state);
      },
      [state = state_.get()](sd_bus* bus) { runJobs(*state, bus); });
}

// Adds a unit that is already started, as if it existed before the test: its cgroup is made now,
// and it is not transient, so collect keeps it. With `delegated` set, it accepts
// AttachProcessesToUnit. Returns the full directory under the mount.
std::filesystem::path ScopeManager::addUnit(const std::string& name, const std::string& slice, bool delegated) {
  std::lock_guard lock(state_->mutex);
  const std::string under = slicePath(slice);
  const std::string cgroup = state_->base + (under.empty() ? "" : "/" + under) + "/" + name;
  std::filesystem::create_directories(state_->mount / cgroup);
  state_->units[name] = cgroup;
  state_->started.insert(name);
  if (delegated) {
    state_->delegated.insert(name);
  }
  return state_->mount / cgroup;
}

void ScopeManager::delayJobs(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

// Unloads a unit and rmdirs its directory, which succeeds only when the cgroup has no processes or
// child cgroups. The sets are cleared even when the name is unknown.
void ScopeManager::drop(const std::string& unit) {
  std::lock_guard lock(state_->mutex);
  if (const auto found = state_->units.find(unit); found != state_->units.end()) {
    ::rmdir((state_->mount / found->second).c_str());
    state_->units.erase(found);
  }
  state_->transient.erase(unit);
  state_->delegated.erase(unit);
  state_->started.erase(unit);
}

// Returns a copy taken under the lock, so the caller holds nothing the handlers change.
std::vector<std::string> ScopeManager::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::map<std::string, std::string> ScopeManager::timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers;
}

// The cgroup relative to the mount, without a leading '/', or an empty string for an unknown unit.
std::string ScopeManager::cgroupOf(const std::string& unit) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->units.find(unit);
  return found == state_->units.end() ? std::string() : found->second;
}

}  // namespace bw::testing
