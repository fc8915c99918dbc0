// The stand-in fleet of the soak (bench/soak.sh): the local HTTPS fleet
// stand-in kept running for hours, taken down and brought up again on the
// same port and with the same CA when told to, de-duplicating events by id
// and handing the directive loop a freshly signed action on every pass.
//
//   bw_soak_fleet <folder> <agent guid> [directive check seconds, default 60] [quiet]
//
// "quiet": directive documents without signed actions (a fleet with nothing
// to ask).
//
// Writes into <folder>: fleet.port (the port, once listening),
// fleet-test-ca.pem (for the agent's SSL_CERT_FILE), events.log (one line per
// event received: "<eventId> <type> new|dup") and results.log (one line per
// directive result: "<id> <ok> <message>").
// SIGUSR1 takes the fleet down (connections refused), SIGUSR2 brings it up;
// SIGTERM or SIGINT ends it after writing counts.txt.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "../tests/command/signer.h"
#include "core/timefmt.h"
#include "support/fleet_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bw::testing::FleetReply;
using bw::testing::FleetRequest;
using bw::testing::FleetServer;

constexpr const char* kEvents = "/api/bwk/agents/events";
constexpr const char* kPending = "/api/bwk/agents/connections/pending";
constexpr const char* kResult = "/api/bwk/agents/process-action-result";

struct Tally {
  std::mutex mutex;
  std::set<std::string> seen;
  std::uint64_t received = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t counter = 0;  // of the last signed action handed out
  std::uint64_t results = 0;
  std::ofstream events;
  std::ofstream results_log;
};

// One signed action for `guid`: "un-isolate", which this platform refuses
// after the guard has checked it, so a soak changes nothing on the host.
nlohmann::json signedAction(const std::string& guid, std::uint64_t counter) {
  const auto expiry = std::chrono::system_clock::now() + 1h;
  auto d = bw::command::testing::signedBy(
      bw::command::testing::anchorPair(),
      bw::command::SignedDirective{.DirectiveID = "soak-" + std::to_string(counter),
                                   .TargetAgentGUID = guid,
                                   .EnrollEpoch = 1,
                                   .Counter = counter,
                                   .Nonce = "n" + std::to_string(counter),
                                   .IssuedAt = bw::formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now())),
                                   .Expiry = bw::formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(expiry)),
                                   .Action = "un-isolate",
                                   .Args = {},
                                   .Target = {},
                                   .Sig = {}});
  return {{"directiveId", d.DirectiveID}, {"targetAgentGuid", d.TargetAgentGUID},
          {"enrollEpoch", d.EnrollEpoch}, {"counter", d.Counter},
          {"nonce", d.Nonce},             {"issuedAt", d.IssuedAt},
          {"expiry", d.Expiry},           {"action", d.Action},
          {"targetIdentity", {{"pid", 0}, {"startTimeUnixMs", 0}, {"imageSha256", ""}, {"name", ""}}},
          {"sig", d.Sig}};
}

std::unique_ptr<FleetServer> serve(const fs::path& dir, int port, const std::shared_ptr<bw::testing::TestCA>& ca,
                                   const std::string& guid, int check, bool quiet, Tally& tally) {
  auto fleet = std::make_unique<FleetServer>(dir, FleetServer::Options{.port = port, .keepAlive = true, .ca = ca});
  fleet->respond("POST", kEvents, [&tally](const FleetRequest& request) {
    nlohmann::json accepted = nlohmann::json::array();
    nlohmann::json duplicates = nlohmann::json::array();
    const auto body = request.json();
    std::lock_guard lock(tally.mutex);
    if (body.is_object() && body.contains("events") && body["events"].is_array()) {
      for (const auto& event : body["events"]) {
        const std::string id = event.value("eventId", "");
        const bool fresh = tally.seen.insert(id).second;
        ++tally.received;
        tally.duplicates += fresh ? 0 : 1;
        (fresh ? accepted : duplicates).push_back(id);
        tally.events << id << ' ' << event.value("type", "") << ' ' << (fresh ? "new" : "dup") << '\n';
      }
      tally.events.flush();
    }
    return FleetReply{.body = nlohmann::json{{"accepted", accepted}, {"duplicates", duplicates}}.dump()};
  });
  fleet->respond("GET", kPending, [&tally, guid, check, quiet](const FleetRequest&) {
    std::lock_guard lock(tally.mutex);
    nlohmann::json document = {{"checkIntervalSec", check}, {"uploadIntervalSec", 900}};
    if (!quiet) {
      ++tally.counter;
      document["signedActions"] = nlohmann::json::array({signedAction(guid, tally.counter)});
    }
    return FleetReply{.body = document.dump()};
  });
  fleet->respond("POST", kResult, [&tally](const FleetRequest& request) {
    const auto body = request.json();
    std::lock_guard lock(tally.mutex);
    ++tally.results;
    if (body.is_object()) {
      tally.results_log << body.value("directiveId", body.value("id", "")) << ' ' << (body.value("ok", false) ? "true" : "false") << ' '
                        << body.value("message", "") << '\n';
      tally.results_log.flush();
    }
    return FleetReply{};
  });
  return fleet;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bw_soak_fleet <folder> <agent guid> [check seconds] [quiet]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string guid = argv[2];
  const int check = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 60;
  const bool quiet = argc == 5 && std::string(argv[4]) == "quiet";
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) {
    sigaddset(&set, s);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  Tally tally;
  tally.events.open(dir / "events.log", std::ios::app);
  tally.results_log.open(dir / "results.log", std::ios::app);
  auto ca = std::make_shared<bw::testing::TestCA>();
  auto fleet = serve(dir, 0, ca, guid, check, quiet, tally);
  const int port = fleet->port();
  std::ofstream(dir / "fleet.port.tmp") << port << '\n';
  fs::rename(dir / "fleet.port.tmp", dir / "fleet.port");
  int downs = 0;
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGUSR1 && fleet) {
      fleet.reset();
      ++downs;
      std::printf("fleet down\n");
    } else if (sig == SIGUSR2 && !fleet) {
      fleet = serve(dir, port, ca, guid, check, quiet, tally);
      std::printf("fleet up\n");
    } else if (sig == SIGTERM || sig == SIGINT) {
      break;
    }
    std::fflush(stdout);
  }
  fleet.reset();
  std::lock_guard lock(tally.mutex);
  std::ofstream(dir / "counts.txt") << "events_received " << tally.received << "\nevents_unique " << tally.seen.size()
                                    << "\nevents_duplicates " << tally.duplicates << "\nsigned_actions_served "
                                    << tally.counter << "\ndirective_results " << tally.results << "\nfleet_downs "
                                    << downs << '\n';
  return 0;
}
