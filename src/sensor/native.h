#pragma once
// This platform's own observations, for runs that ask for them at start (the
// configuration's "platform"."nativeObservation"): the local administrators
// from the account files, and file changes from inotify. The sensors receive
// them as `Hooks` and do not know which set runs.

#include <cstddef>
#include <filesystem>

#include "sensor/sensor.h"

namespace bw::sensor {

// The administrators of `etc`/passwd and `etc`/group (admins.h).
AdminProbe accountFileAdmins(std::filesystem::path etc);

struct InotifyOptions {
  // Watches this source may hold; reaching it fails the watch as the
  // kernel's own limit (fs.inotify.max_user_watches) does. 0: the kernel's
  // limit only.
  std::size_t maxWatches = 0;
  // Files looked at, at most, when the kernel's queue overflowed and the
  // folders are walked again for what it dropped.
  std::size_t rescanCap = 20'000;
};

// inotify on every folder below the roots (the roots themselves may be
// links; nothing below them is followed), folders that appear later
// included. Reports written files, and files that appeared, were renamed or
// changed their details; a queue overflow is answered with a walk of the
// folders; the watch limit ends the watch with an error naming it.
FileSource inotifySource(InotifyOptions options = {});

// Both of the above, the account files under `etc`; the defence probe stays
// the default.
Hooks nativeHooks(const std::filesystem::path& etc);

}  // namespace bw::sensor
