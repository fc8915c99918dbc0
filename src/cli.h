#pragma once
// The command line of brackenwatch-agent: the command table, the argument
// rules of "enroll" and "apply-update", and the entry point behind main().

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "updater/updater.h"

namespace bw::cli {

// The usage text, printed by "help" and for an unknown command word.
extern const std::string_view kUsage;

// Looks up an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

struct EnrollArgs {
  std::string subscriberKey;
  std::string orgToken;
  std::string name;
  std::vector<std::string> tags;
  std::string apiBase;  // BW_API_BASE; empty selects the built-in base
};

// Reads the arguments after "enroll": flags with values, positional values,
// then the environment, then the host name for a missing node name.
EnrollArgs parseEnrollArgs(std::span<const std::string> args, const EnvLookup& env,
                           const std::function<std::string()>& hostname);

// Splits a tags text at ",", trims each member, drops empty ones.
std::vector<std::string> splitTags(std::string_view text);

struct ApplyUpdateArgs {
  std::string mode = "service";
  std::string target;
};

// Reads "--mode" and "--target" after "apply-update"; other arguments are
// ignored.
ApplyUpdateArgs parseApplyUpdateArgs(std::span<const std::string> args);

// The steps of "update": `check` looks for a newer release, `apply` installs
// one.
struct UpdateSteps {
  std::function<Result<updater::Result>()> check;
  std::function<Result<void>(const updater::Result&)> apply;
};

// "update": runs the steps and prints the progress lines.
Result<void> runUpdate(const UpdateSteps& steps);

// Runs the command in `args` (the arguments after the program name) and
// returns the process exit status.
int Main(std::span<const std::string> args);

// ---- Run modes and this platform's hooks --------------------------------------

// The headless run shared by "run", "tray" and "service": builds the service,
// prints the banner, runs until SIGINT or SIGTERM.
Result<void> runHeadless(config::Config& config);

// The banner printed before the run starts.
std::string banner(const config::Record& record, const std::string& dataDir);

// "tray": there is no tray icon on this platform; prints a note and runs
// headless.
Result<void> runTray(config::Config& config);
// "service": runs headless (the service mode flag is set at start-up).
Result<void> runService(config::Config& config);
// "install", "install-service", "uninstall": guidance only.
Result<void> installUser();
Result<void> installService();
Result<void> uninstall();

}  // namespace bw::cli
