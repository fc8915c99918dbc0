// This platform's own observations: the administrators from the account
// files, file changes from inotify (inotify_linux.cpp).

#include "sensor/native.h"

namespace bw::sensor {

AdminProbe accountFileAdmins(std::filesystem::path etc) {
  return [etc = std::move(etc)] { return readAdmins(etc); };
}

Hooks nativeHooks(const std::filesystem::path& etc) {
  Hooks hooks;
  hooks.admins = accountFileAdmins(etc);
  hooks.files = inotifySource();
  return hooks;
}

}  // namespace bw::sensor
