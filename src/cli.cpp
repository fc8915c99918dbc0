/*
 * The agent's command-line entry point. Main takes the first word as the command, with "tray" as
 * the default. It turns on service mode, opens the log and loads the single configuration before
 * dispatching. Failures are logged and printed to standard error with exit code 1, and unknown
 * words print the usage with code 2. Enrolment merges flags, positional words, environment
 * variables and the host name into one set of arguments. Updating runs through runUpdate, whose
 * check and apply steps are passed in as functions.
 */
#include "cli.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "applog/applog.h"
#include "collect/reader.h"
#include "core/build_info.h"
#include "core/context.h"
#include "core/text.h"
#include "subscriber/monitor.h"
#include "subscriber/subscriber.h"

namespace bw::cli {

// Printed both for help and for an unrecognised command.
const std::string_view kUsage =
    "Brackenwatcher agent\n"
    "\n"
    "Usage: brackenwatch-agent <command>\n"
    "\n"
    "Commands:\n"
    "  tray             Run with a system-tray icon (Windows); headless elsewhere. [default]\n"
    "  run              Run headless in the foreground.\n"
    "  service          Run as a Windows service (used by the service manager).\n"
    "  install          Set the agent to start automatically as a per-user tray app (no admin).\n"
    "  install-service  Install + start an auto-start Windows service (needs admin). For fleet nodes.\n"
    "  uninstall        Remove the service (or per-user auto-start) + untrust the local CA.\n"
    "  enroll           Join a fleet (\"subscriber mode\"). Flags / env:\n"
    "                     --subscriber-key BWA-\u2026   (env BW_SUBSCRIBER_KEY)\n"
    "                     --org-token COMP-\u2026       (env BW_ORG_TOKEN)\n"
    "                     --name NODE              (env BW_AGENT_NAME; default = hostname)\n"
    "                     --tags a,b,c             (env BW_AGENT_TAGS)\n"
    "                   Copy the keys from your fleet profile. Also honors BW_API_BASE.\n"
    "  unenroll         Leave subscriber mode; return to silent local-only.\n"
    "  update           Check for a newer agent and, if found, install it and restart.\n"
    "  version          Print version.\n"
    "  help             Show this help.\n"
    "\n"
    "Logs: <data-dir>/logs/agent.log  (ProgramData when run as a service, AppData for the tray).\n";

// Splits on commas, trims each part and drops empty ones; for example " a, ,b " gives ["a","b"],
// and empty text gives no tags.
std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> tags;
  if (text.empty()) {
    return tags;
  }
  for (const auto part : split(text, ',')) {
    const auto tag = trimSpace(part);
    if (!tag.empty()) {
      tags.emplace_back(tag);
    }
  }
  return tags;
}

// Each flag takes the next argument as its value, and a later copy of the same flag overwrites an
// earlier one. A flag at the very end, with nothing after it, is skipped.
EnrollArgs parseEnrollArgs(std::span<const std::string> args, const EnvLookup& env,
                           const std::function<std::string()>& hostname) {
  EnrollArgs out;
  std::string tags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string* flagValue = nullptr;
    if (arg == "--subscriber-key" || arg == "-s") {
      flagValue = &out.subscriberKey;
    } else if (arg == "--org-token" || arg == "-o") {
      flagValue = &out.orgToken;
    } else if (arg == "--name" || arg == "-n") {
      flagValue = &out.name;
    } else if (arg == "--tags" || arg == "-t") {
      flagValue = &tags;
    }
    if (flagValue != nullptr) {
      if (i + 1 < args.size()) {
        *flagValue = args[++i];
      }
      continue;
    }
    // Any other word fills the first still-empty field among key, token and name. For example
    // ["K","--name","n1","T"] gives key K, name n1 and token T. Words beyond these three are
    // ignored.
    for (std::string* slot : {&out.subscriberKey, &out.orgToken, &out.name}) {
      if (slot->empty()) {
        *slot = arg;
        break;
      }
    }
  }
  // The environment only fills values the command line left empty, so the command line always
  // wins.
  const auto fallback = [&](std::string& value, const char* name) {
    if (value.empty()) {
      value = env(name);
    }
  };
  fallback(out.subscriberKey, "BW_SUBSCRIBER_KEY");
  fallback(out.orgToken, "BW_ORG_TOKEN");
  fallback(out.name, "BW_AGENT_NAME");
  fallback(tags, "BW_AGENT_TAGS");
  out.tags = splitTags(tags);
  // The API base comes from the environment alone and stays empty when BW_API_BASE is unset.
  out.apiBase = env("BW_API_BASE");
  // The host name is the last fallback, used after both the flag and BW_AGENT_NAME.
  if (out.name.empty()) {
    out.name = hostname();
  }
  return out;
}

// Words that are not --mode or --target are skipped, as is either flag when it has no following
// value.
ApplyUpdateArgs parseApplyUpdateArgs(std::span<const std::string> args) {
  ApplyUpdateArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--mode" || args[i] == "--target") && i + 1 < args.size()) {
      (args[i] == "--mode" ? out.mode : out.target) = args[i + 1];
      ++i;
    }
  }
  return out;
}

namespace {

// An unset variable and a variable set to empty both give the empty string.
std::string processEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string hostName() {
  // The buffer is zeroed and one byte longer than the name limit, so the result stays terminated
  // even if gethostname truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) {
    return {};
  }
  return name;
}

Result<void> enroll(config::Config& config, std::span<const std::string> args) {
  const EnrollArgs parsed = parseEnrollArgs(args, processEnv, hostName);
  const Context ctx;
  const collect::Reader reader;
  if (auto enrolled = subscriber::Enroll(ctx, config, reader,
                                         {.apiBase = parsed.apiBase,
                                          .subscriberKey = parsed.subscriberKey,
                                          .orgToken = parsed.orgToken,
                                          .name = parsed.name,
                                          .tags = parsed.tags,
                                          .deviceClass = processEnv("BW_DEVICE_CLASS")});
      !enrolled) {
    return enrolled;
  }
  // Reads the saved record after Enroll succeeded, to report the organisation and agent it joined.
  const auto record = config.view();
  const config::Subscriber& joined = *record->Subscriber;
  fmt::print("Enrolled in org {} (agent {}).\n", quote(joined.CompanyName), joined.AgentGUID);
  fmt::print("Subscriber mode is ON \u2014 the agent now sends heartbeat + inventory to your fleet.\n");
  fmt::print("Run `brackenwatch-agent unenroll` to stop and return to local-only.\n");
  return {};
}

// Removes the subscriber section from the record and saves it; an error from saving is returned
// unchanged.
Result<void> unenroll(config::Config& config) {
  if (auto saved = config.Update([](config::Record& record) { record.Subscriber.reset(); }); !saved) {
    return saved;
  }
  fmt::print("Left subscriber mode \u2014 the agent is local-only again (no outbound).\n");
  return {};
}

Result<void> update() {
  const Context ctx;
  return runUpdate({
      .check = [&] { return updater::Check(ctx, "", build::kAgentVersion); },
      .apply =
          [&](const updater::Result& result) {
            subscriber::RunControl none;  // no agent runs in this process
            return subscriber::ApplyUpdateNow(ctx, result, none);
          },
  });
}

// --target must be present, while --mode may stay empty and is passed through as given.
Result<void> applyUpdate(std::span<const std::string> args) {
  const ApplyUpdateArgs parsed = parseApplyUpdateArgs(args);
  if (parsed.target.empty()) {
    return fail("apply-update: --target is required");
  }
  return updater::RunApplier(parsed.target, parsed.mode);
}

}  // namespace

// Each step's error is wrapped with the stage that failed. When no update is available it prints
// the current version and succeeds without calling apply.
Result<void> runUpdate(const UpdateSteps& steps) {
  auto result = steps.check();
  if (!result) {
    return wrap("update check failed", result.error());
  }
  if (!result->Available) {
    fmt::print("Already up to date (v{}).\n", build::kAgentVersion);
    return {};
  }
  fmt::print("Updating v{} -> v{}{} ...\n", build::kAgentVersion, result->Latest,
             result->Mandatory ? " (mandatory)" : "");
  // Flushed so the progress line is already out before the apply step runs.
  std::fflush(stdout);
  if (auto applied = steps.apply(*result); !applied) {
    return wrap("update failed", applied.error());
  }
  fmt::print("Update downloaded + verified; the agent will stop, swap, and restart momentarily.\n");
  return {};
}

int Main(std::span<const std::string> args) {
  // Without arguments the command is "tray" and `rest` is empty.
  const std::string word = args.empty() ? "tray" : args[0];
  const auto rest = args.empty() ? args : args.subspan(1);
  // Service mode is set first, before the log folder and the configuration are looked up below.
  if (word == "service") {
    config::SetServiceMode(true);
  }
  applog::Init(config::LogDir());
  // The one configuration of the process; it lives until the process ends,
  // also for requests still running after a shutdown deadline.
  config::Config& config = *new config::Config(config::Load());
  applog::info("brackenwatch-agent {} cmd={} dir={}", build::kAgentVersion, word, config::Dir().string());

  Result<void> result;
  if (word == "tray") {
    result = runTray(config);
  } else if (word == "run") {
    result = runHeadless(config);
  } else if (word == "service") {
    result = runService(config);
  } else if (word == "install") {
    result = installUser();
  } else if (word == "install-service") {
    result = installService();
  } else if (word == "uninstall") {
    result = uninstall();
  } else if (word == "enroll") {
    result = enroll(config, rest);
  } else if (word == "unenroll") {
    result = unenroll(config);
  } else if (word == "update") {
    result = update();
  } else if (word == "apply-update") {
    result = applyUpdate(rest);
  } else if (word == "version" || word == "--version" || word == "-v") {
    fmt::print("{} {} (protocol v{})\n", build::kDisplayName, build::kAgentVersion, build::kProtocol);
  } else if (word == "help" || word == "--help" || word == "-h") {
    fmt::print("{}", kUsage);
  } else {
    // Unknown commands print the usage to standard output and return 2 without writing a log
    // entry.
    fmt::print("{}", kUsage);
    std::fflush(stdout);
    return 2;
  }
  std::fflush(stdout);
  // A failed command is written both to the log and to standard error, and the process exits with
  // 1.
  if (!result) {
    applog::error("command {} failed: {}", quote(word), result.error());
    fmt::print(stderr, "error: {}\n", result.error());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace bw::cli
