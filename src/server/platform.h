#pragma once
// Which set of platform hooks a run uses: the refusals, or Linux's own
// process actions and host isolation when the configuration's
// "platform"."nativeResponse" is on; the observations that know nothing and
// sensors that poll the watch folders, or Linux's own (systemd over D-Bus,
// desktop notifications, the account files, inotify) when
// "platform"."nativeObservation" is on. Read here, once, at start; the rest
// of the service is handed the chosen sets and does not ask again.

#include <filesystem>

#include "collect/reader.h"
#include "config/config.h"
#include "enforce/enforce.h"
#include "enforce/isolate.h"
#include "healthwatch/healthwatch.h"
#include "sensor/sensor.h"

namespace bw::server {

// What the health watch and the sensors observe with.
struct ObservationChoice {
  bool native = false;
  // The service and task probes and the desktop notification.
  healthwatch::Platform health;
  // What the sensors observe through: nothing, and polling of the watch
  // folders, by default.
  sensor::Hooks sensors;
};

ObservationChoice chooseObservation(const config::Record& record, const collect::HostPaths& host);

struct PlatformChoice {
  // The switch as this run read it: the fleet's five process-action words
  // must then arrive signed and meet the floor, and the local API acts only
  // with an access token configured.
  bool native = false;
  enforce::ActionSet actions;
  enforce::IsolatorHooks isolation;
  ObservationChoice observation;
};

// `dataDir` holds the record of network blocks ("network-blocks.json"). The
// observation is chooseObservation's.
PlatformChoice choosePlatform(const config::Record& record, const collect::HostPaths& host,
                              const std::filesystem::path& dataDir);

}  // namespace bw::server
