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
  // Files reported, at most, by one walk of the folders: when the watch
  // starts (what changed just before counts as a polling pass would count
  // it), after the kernel's queue overflowed, in a folder that appeared.
  std::size_t rescanCap = 20'000;
};

// inotify on every folder below the roots (the roots themselves may be
// links; nothing below them is followed), folders that appear later
// included. Reports written files, and files that appeared, were renamed or
// changed their details; the files found at start, after a queue overflow
// and in new folders are reported too (the counter keeps the recent ones);
// the watch limit ends the watch with an error naming it.
FileSource inotifySource(InotifyOptions options = {});

// Both of the above, the account files under `etc`; the defence probe stays
// the default.
Hooks nativeHooks(const std::filesystem::path& etc);

}  // namespace bw::sensor
