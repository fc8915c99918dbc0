// The endpoints that change state: connection tags, process actions,
// profile import and export, presets.

#include "applog/applog.h"
#include "core/build_info.h"
#include "config/presets.h"
#include "config/profile.h"
#include "core/json_body.h"
#include "core/text.h"
#include "enforce/enforce.h"
#include "healthwatch/healthwatch.h"
#include "server/server.h"
#include "subscriber/monitor.h"
#include "subscriber/subscriber.h"
#include "updater/updater.h"

namespace bw::server {
namespace {

// Counts the service and task watches in a record; a record with no Monitoring section counts as
// {0, 0}, so the import and preset log lines still print "0 service + 0 task watch(es)".
std::pair<std::size_t, std::size_t> watchCounts(const config::Record& record) {
  if (!record.Monitoring) {
    return {0, 0};
  }
  return {record.Monitoring->WatchedServices.size(), record.Monitoring->WatchedTasks.size()};
}

// Answers 200 with the profile exported from the configuration as it stands now, so a GET, an
// import and a preset all answer in the same shape.
void answerProfile(const config::Config& config, Response& response) {
  writeJSON(response, 200, config::EncodeProfile(config::ExportProfile(config)));
}

// An empty tag list is built with json::Map::array() rather than from the vector, so the answer
// carries a "tags" array even after a delete, e.g. {"remoteHost": "h", "tags": []}.
json::Map tagsAnswer(const std::string& host, const std::vector<std::string>& tags) {
  return json::Map{{"remoteHost", host}, {"tags", tags.empty() ? json::Map::array() : json::Map(tags)}};
}

}  // namespace

// A present vector, even an empty one, carries the host's stored tags; std::nullopt means its tags
// were deleted. The tags are moved into the task, so the caller's copy is not used after this
// call.
void Server::syncTags(const std::string& host, std::optional<std::vector<std::string>> tags) {
  // The fleet hears of the change in the background (nothing is sent
  // unless enrolled); the answer does not wait for it.
  tasks_.start("connection-tags sync", [this, host, tags = std::move(tags)](const Context& background) {
    subscriber::SyncConnectionTags(background, cfg_, host, tags);
  });
}

// POST replaces the tags of the host named in the body, and DELETE removes the tags of the host
// named in the "host" query parameter; any other method gets 405.
void Server::connectionTags(const Request& request, Response& response) {
  if (request.method == "POST") {
    std::string host;
    std::vector<std::string> tags;
    auto body = json::parseBody(request.body);
    if (body) {
      json::Decoder in(*body, "request");
      in.field("remoteHost", host).field("tags", tags);
      if (!in.ok()) {
        // A field error replaces the parsed body, so the single check below answers a bad field
        // with the same 400 as a body that is not JSON.
        body = std::unexpected(*in.error());
      }
    }
    // A host made only of blanks is refused too ("  " trims to empty), but a valid host is stored
    // as given, untrimmed.
    if (!body || trimSpace(host).empty()) {
      writeError(response, 400, "invalid_request");
      return;
    }
    // When the store fails, the answer is 500 and the fleet is not told of any change.
    if (auto stored = store_.SetTags(host, tags); !stored) {
      applog::error("server: store the tags of {}: {}", quote(host), stored.error());
      writeError(response, 500, "store_failed");
      return;
    }
    auto current = store_.GetTags(host);
    // The sync and the answer use what the store holds after the write, not the request's list; if
    // reading it back fails, an empty list is sent.
    std::vector<std::string> stored = current ? *current : std::vector<std::string>{};
    syncTags(host, stored);
    writeJSON(response, 200, tagsAnswer(host, stored));
    return;
  }
  if (request.method == "DELETE") {
    const std::string host = request.param("host");
    if (host.empty()) {
      writeError(response, 400, "invalid_request");
      return;
    }
    if (auto deleted = store_.DeleteTags(host); !deleted) {
      applog::error("server: delete the tags of {}: {}", quote(host), deleted.error());
      writeError(response, 500, "store_failed");
      return;
    }
    // std::nullopt rather than an empty list tells the sync that the host no longer has tags at
    // all.
    syncTags(host, std::nullopt);
    writeJSON(response, 200, tagsAnswer(host, {}));
    return;
  }
  writeError(response, 405, "method_not_allowed");
}

void Server::processAction(const Request& request, Response& response) {
  if (request.method != "POST") {
    writeError(response, 405, "method_not_allowed");
    return;
  }
  const auto action = enforce::ReadActionRequest(request.body);
  if (!action) {
    writeError(response, 400, "invalid_request");
    return;
  }
  // Acting for real, the router has let the request through only with the
  // access token (RouterRules::changesNeedToken).
  const enforce::Result result = platform_.actions.apply(action->Action, action->PID, action->Name, std::nullopt);
  // Only an action that succeeded and resolved an executable path changes the stored block list; a
  // failed store write is passed to ignore and does not change the answer.
  if (result.OK && !result.ExePath.empty()) {
    if (action->Action == "block-network") {
      ignore(store_.SetBlocked(result.ExePath), "record the blocked executable");
    } else if (action->Action == "unblock-network") {
      ignore(store_.ClearBlocked(result.ExePath), "clear the blocked executable");
    }
  }
  applog::info("process action {} pid={} name={} ok={}: {}", quote(action->Action), action->PID, quote(action->Name),
               result.OK ? "true" : "false", result.Message);
  // The status is 200 even when result.OK is false; the outcome travels inside the body built by
  // enforce::Answer.
  writeJSON(response, 200, enforce::Answer(result));
}

void Server::profile(const Request& request, Response& response) {
  if (request.method == "GET") {
    answerProfile(cfg_, response);
    return;
  }
  if (request.method != "POST") {
    writeError(response, 405, "method_not_allowed");
    return;
  }
  const auto profile = config::ReadProfileBody(request.body);
  if (!profile) {
    // A body that cannot be read answers 400 with the error word that config::ErrorWord derives
    // from the read error.
    writeError(response, 400, config::ErrorWord(profile.error()));
    return;
  }
  const std::string mode(config::ImportMode(request.param("mode")));
  if (auto applied = config::ApplyProfile(cfg_, mode, *profile); !applied) {
    applog::error("server: profile import (mode={}) failed: {}", mode, applied.error());
    writeError(response, 500, "apply_failed");
    return;
  }
  // The health watcher is pointed at the new watch lists before the counts are logged and the
  // profile is exported.
  applyWatchLists();
  const auto [services, tasks] = watchCounts(*cfg_.view());
  applog::info("profile imported (mode={}): {} service + {} task watch(es)", mode, services, tasks);
  answerProfile(cfg_, response);
}

// Does nothing without a health watcher; a record without a Monitoring section clears the watcher
// by applying two empty lists.
void Server::applyWatchLists() {
  if (!health_) {
    return;
  }
  const auto record = cfg_.view();
  if (record->Monitoring) {
    health_->Apply(record->Monitoring->WatchedServices, record->Monitoring->WatchedTasks);
  } else {
    health_->Apply({}, {});
  }
}

// The watcher gets the lists before they are moved into the saved configuration; swapping the two
// steps would hand it emptied vectors. Without a watcher nothing is saved either.
void Server::applyHealthConfig(std::vector<config::WatchSvc> services, std::vector<config::WatchTask> tasks,
                               std::int64_t pollSeconds) {
  if (!health_) {
    return;
  }
  health_->Apply(services, tasks);
  ignore(config::SetHealthWatch(cfg_, std::move(services), std::move(tasks), pollSeconds),
         "save the fleet's health configuration");
}

// A preset is always merged into the configuration, never applied in another mode; an unknown name
// answers 404.
void Server::preset(const std::string& name, const Request& request, Response& response) {
  if (request.method != "POST") {
    writeError(response, 405, "method_not_allowed");
    return;
  }
  const auto preset = config::Preset(name);
  if (!preset) {
    writeError(response, 404, "unknown_preset");
    return;
  }
  if (auto applied = config::ApplyProfile(cfg_, config::kApplyMerge, *preset); !applied) {
    applog::error("server: preset {} failed: {}", quote(name), applied.error());
    writeError(response, 500, "apply_failed");
    return;
  }
  applyWatchLists();
  const auto [services, tasks] = watchCounts(*cfg_.view());
  applog::info("preset {} applied (merge): now {} service + {} task watch(es)", quote(name), services, tasks);
  answerProfile(cfg_, response);
}

void Server::update(const Request& request, Response& response) {
  if (request.method != "POST") {
    writeError(response, 405, "method_not_allowed");
    return;
  }
  // A failed check answers 502 with the error's message; an available update is applied in the
  // background.
  auto checked = updater::Check(request.ctx(), "", build::kAgentVersion);
  if (!checked) {
    writeJSON(response, 502,
              json::Map{{"applying", false},
                        {"from", build::kAgentVersion},
                        {"message", "update check failed: " + checked.error().message()}});
    return;
  }
  if (!checked->Available) {
    writeJSON(response, 200,
              json::Map{{"applying", false}, {"from", build::kAgentVersion}, {"message", "already up to date"}});
    return;
  }
  // The answer goes out first; the swap stops this process soon after. The
  // task's context ends only with the run.
  tasks_.start("self-update", [this, result = *checked](const Context& background) {
    if (clock_.waitFor(background, std::chrono::seconds(1))) {
      return;
    }
    if (auto applied = subscriber::ApplyUpdateNow(background, result, *run_); !applied) {
      applog::error("self-update (dashboard-triggered) failed: {}", applied.error());
    }
  });
  // The answer reports the versions the check found, while the other answers report the build's
  // own version.
  writeJSON(response, 200, json::Map{{"applying", true}, {"from", checked->Current}, {"to", checked->Latest}});
}

}  // namespace bw::server
