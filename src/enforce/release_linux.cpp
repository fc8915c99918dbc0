// The release timer of a host isolation (see release_linux.h).
#include "enforce/release_linux.h"

#include <sys/stat.h>

#include "enforce/isolate_linux.h"

namespace bw::enforce {
namespace {

// Error names matched at the start of a failed reply's message, so that an existing timer on arm
// or a missing one on disarm counts as success.
constexpr const char* kUnitExists = "org.freedesktop.systemd1.UnitExists";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";
// The timer fires within a second of the deadline (systemd's default
// accuracy is a minute).
constexpr std::uint64_t kAccuracyMicros = 1000000;

// Rounding up keeps the timer from firing before the deadline and gives the unit name and the
// calendar the same second: 17:34:59.2 becomes 17:35:00.
std::chrono::sys_seconds roundedUp(SysTime deadline) { return std::chrono::ceil<std::chrono::seconds>(deadline); }

}  // namespace

std::string releaseUnit(SysTime deadline) {
  return std::string(kReleaseUnitPrefix) + std::to_string(roundedUp(deadline).time_since_epoch().count());
}

// Turns RFC 3339 text into systemd's calendar form by replacing the character at index 10 (the
// 'T') with a space and dropping the final 'Z'; this needs whole seconds and a trailing 'Z'.
std::string releaseCalendar(SysTime deadline) {
  std::string text = formatRFC3339(roundedUp(deadline));  // "2026-12-17T17:35:00Z"
  text[10] = ' ';
  text.pop_back();
  return text + " UTC";
}

std::vector<std::string> releaseCommand(const std::string& nft) {
  const std::string table = "inet " + std::string(kIsolationTable);
  // Adding the table first makes the delete succeed even when the table is already gone, and both
  // commands sit in one argument, so nft runs them as one transaction.
  return {nft, "add table " + table + "; delete table " + table};
}

ReleaseTimer::ReleaseTimer(std::string nft, std::string library, std::string address)
    : nft_(std::move(nft)), bus_(std::move(library), std::move(address)) {}

bw::Result<void> ReleaseTimer::arm(SysTime deadline) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  // nft is checked as a regular file before any bus traffic, so a host without it fails with an
  // install hint.
  if (::stat(nft_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("release timer: " + nft_ + " is not there (apt-get install nftables)");
  }
  const std::string unit = releaseUnit(deadline);
  const std::string timer = unit + ".timer";
  const std::string service = unit + ".service";
  const std::string calendar = releaseCalendar(deadline);
  const std::string description = "Release of the host isolation at " + calendar;
  const auto command = releaseCommand(nft_);
  auto b = bus_.get();
  if (!b) {
    return wrap("release timer", b.error());
  }
  auto call = bus_.managerCall("StartTransientUnit");
  if (!call) {
    return wrap("release timer", call.error());
  }
  auto built = [&]() -> bw::Result<void> {
    // The timer's name and the job mode "fail".
    if (auto r = call->append("ss", timer.c_str(), "fail"); !r) {
      return r;
    }
    if (auto r = call->openContainer('a', "(sv)"); !r) {
      return r;
    }
    if (auto r = call->append("(sv)", "Description", "s", description.c_str()); !r) {
      return r;
    }
    // An array holding one (base, expression) pair: a single OnCalendar at the rounded deadline.
    if (auto r = call->append("(sv)", "TimersCalendar", "a(ss)", 1, "OnCalendar", calendar.c_str()); !r) {
      return r;
    }
    if (auto r = call->append("(sv)", "AccuracyUSec", "t", kAccuracyMicros); !r) {
      return r;
    }
    // Gone once it has fired.
    if (auto r = call->append("(sv)", "RemainAfterElapse", "b", 0); !r) {
      return r;
    }
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    // The auxiliary units array carries the service, whose name shares the timer's stem, so the
    // timer activates it by that name.
    if (auto r = call->openContainer('a', "(sa(sv))"); !r) {
      return r;
    }
    if (auto r = call->openContainer('r', "sa(sv)"); !r) {
      return r;
    }
    if (auto r = call->append("s", service.c_str()); !r) {
      return r;
    }
    if (auto r = call->openContainer('a', "(sv)"); !r) {
      return r;
    }
    if (auto r = call->append("(sv)", "Description", "s", description.c_str()); !r) {
      return r;
    }
    if (auto r = call->append("(sv)", "Type", "s", "oneshot"); !r) {
      return r;
    }
    if (auto r = call->append("(sv)", "CollectMode", "s", "inactive-or-failed"); !r) {
      return r;
    }
    // One ExecStart entry: the binary's path, an argv of two ("nft" and the command text), and
    // false, so a failing command marks the service failed.
    if (auto r = call->append("(sv)", "ExecStart", "a(sasb)", 1, command[0].c_str(), 2, "nft", command[1].c_str(), 0);
        !r) {
      return r;
    }
    // Closes the service's properties, then its struct, then the auxiliary array, in that order.
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    if (auto r = call->closeContainer(); !r) {
      return r;
    }
    return call->closeContainer();
  }();
  if (!built) {
    return wrap("release timer", built.error());
  }
  // The same deadline always yields the same unit name, so UnitExists means this isolation's timer
  // is already armed.
  if (auto reply = (*b)->call(*call); !reply && !reply.error().message().starts_with(kUnitExists)) {
    return wrap("release timer: start " + timer, reply.error());
  }
  return {};
}

bw::Result<void> ReleaseTimer::disarm(SysTime deadline) {
  std::lock_guard lock(mutex_);
  const std::string timer = releaseUnit(deadline) + ".timer";
  auto b = bus_.get();
  if (!b) {
    return wrap("release timer", b.error());
  }
  auto call = bus_.managerCall("StopUnit");
  if (!call) {
    return wrap("release timer", call.error());
  }
  // Only the timer is stopped, with mode "replace"; the service never runs without the timer
  // firing.
  if (auto r = call->append("ss", timer.c_str(), "replace"); !r) {
    return wrap("release timer", r.error());
  }
  if (auto reply = (*b)->call(*call); !reply && !reply.error().message().starts_with(kNoSuchUnit)) {
    return wrap("release timer: stop " + timer, reply.error());
  }
  return {};
}

}  // namespace bw::enforce
