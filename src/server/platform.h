#pragma once
// Which set of platform hooks a run uses: the refusals, or Linux's own
// process actions and host isolation when the configuration's
// "platform"."nativeResponse" is on; sensors that observe nothing and poll
// the watch folders, or the account files and inotify when
// "platform"."nativeObservation" is on. Read here, once, at start; the rest
// of the service is handed the chosen set and does not ask again.

#include <filesystem>

#include "collect/reader.h"
#include "config/config.h"
#include "enforce/enforce.h"
#include "enforce/isolate.h"
#include "sensor/sensor.h"

namespace bw::server {

struct PlatformChoice {
  // The switch as this run read it: the fleet's five process-action words
  // must then arrive signed and meet the floor, and the local API acts only
  // with an access token configured.
  bool native = false;
  enforce::ActionSet actions;
  enforce::IsolatorHooks isolation;
  // What the sensors observe through: nothing and polling by default; with
  // "platform"."nativeObservation" the account files and inotify.
  sensor::Hooks sensors;
};

// `dataDir` holds the record of network blocks ("network-blocks.json").
PlatformChoice choosePlatform(const config::Record& record, const collect::HostPaths& host,
                              const std::filesystem::path& dataDir);

}  // namespace bw::server
