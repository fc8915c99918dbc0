// The headless run: the long-running agent, stopped by SIGINT or SIGTERM.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cli.h"
#include "core/build_info.h"
#include "core/context.h"
#include "server/server.h"
#include "supervise/supervise.h"
#include "subscriber/monitor.h"

namespace bw::cli {
namespace {

// Write end of the pipe the signal handler reports through. Set while a
// SignalContext exists.
volatile std::sig_atomic_t gSignalPipe = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(gSignalPipe, &byte, 1);
  errno = saved;
}

// Cancels `ctx` on the first SIGINT or SIGTERM. The handler only writes to a
// pipe; a watcher thread turns that into the cancellation. On destruction the
// two signals get their default effect back.
class SignalContext {
 public:
  explicit SignalContext(Context& ctx) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    gSignalPipe = fds_[1];
    watcher_ = std::thread([this, &ctx] {
      char byte = 0;
      while (true) {
        const ssize_t n = ::read(fds_[0], &byte, 1);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n == 1 && byte == 1) {
          ctx.cancel();
          continue;
        }
        return;  // the write end was closed (byte 0 or end of file)
      }
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  ~SignalContext() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (fds_[1] >= 0) {
      gSignalPipe = -1;
      const char stop = 0;
      [[maybe_unused]] const auto n = ::write(fds_[1], &stop, 1);
      ::close(fds_[1]);
    }
    if (watcher_.joinable()) {
      watcher_.join();
    }
    if (fds_[0] >= 0) {
      ::close(fds_[0]);
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace

std::string banner(const config::Record& record, const std::string& dataDir) {
  std::string out = "\n";
  out += fmt::format("  {} v{}  (protocol v{})\n", build::kDisplayName, build::kAgentVersion, build::kProtocol);
  out += fmt::format("  listening on https://localhost:{}  (loopback only \u2014 data never leaves this machine)\n",
                     record.Port);
  out += fmt::format("  mode: {}\n", record.Mode);
  if (record.Mode == config::kModeBackground && !config::HasConsent(record)) {
    out += "  NOTE: background mode set but no consent recorded \u2014 not collecting. See /legal/consent.\n";
  }
  if (record.Token.empty()) {
    out += "  token auth: OFF (loopback + CORS allowlist). Set BW_AGENT_TOKEN-style config to harden.\n";
  }
  out += fmt::format("  data folder: {}\n", dataDir);
  out += "\n";
  return out;
}

namespace {

// The test build's hooks for the watchdog's tests: BW_TEST_HANG_FILE names a
// file whose text, while it names a part of the run ("event loop", or a loop
// of the loop table), makes that part hang; BW_TEST_LONGEST_PASS_MS shortens
// the time after which a busy loop counts as stuck.
void testHooks(server::ServerOptions& options) {
  if (const char* ms = std::getenv("BW_TEST_LONGEST_PASS_MS"); ms != nullptr && std::atoi(ms) > 0) {
    options.longestPass = std::chrono::milliseconds(std::atoi(ms));
  }
  const char* file = std::getenv("BW_TEST_HANG_FILE");
  if (file == nullptr || *file == '\0') {
    return;
  }
  options.hang = [path = std::string(file)](std::string_view part, const Context& ctx) {
    const auto named = [&] {
      std::FILE* in = std::fopen(path.c_str(), "re");
      if (in == nullptr) {
        return false;
      }
      char text[128] = {};
      const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
      std::fclose(in);
      std::string_view content(text, n);
      while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) {
        content.remove_suffix(1);
      }
      return content == part;
    };
    while (named() && !ctx.waitFor(std::chrono::milliseconds(50))) {
    }
  };
}

}  // namespace

Result<void> runHeadless(config::Config& config) {
  // The run context lives as long as anything that can still end the run
  // (a self-update finishing late holds the run control).
  auto runContext = std::make_shared<Context>();
  // A self-update restarts the agent the way it was started: the system
  // service through its unit, any other run by ending this one once the
  // executable is replaced, for the applier (or a user unit) to start anew.
  auto run = std::make_shared<subscriber::RunControl>(config::ServiceMode() ? "service" : "tray",
                                                      [runContext] { runContext->cancel(); });
  server::ServerOptions options;
  if (build::kTestBuild && std::getenv("BW_TEST_ANY_PORT") != nullptr) {
    options.port = 0;  // the tests read the bound port from the log
  }
  if (build::kTestBuild) {
    testHooks(options);
  }
  // Under a service manager that asked for them (Type=notify): readiness,
  // the status line, the stop and the watchdog's keep-alive.
  options.notifier = supervise::Notifier(supervise::channelFrom([](const char* name) { return std::getenv(name); },
                                                                ::getpid()));
  options.run = run;
  auto server = server::Server::New(config, std::move(options));
  if (!server) {
    return std::unexpected(server.error());
  }
  Result<void> result;
  {
    SignalContext signals(*runContext);
    fmt::print("{}", banner(*config.view(), config::DataDir().string()));
    std::fflush(stdout);
    result = (*server)->Run(*runContext);
    // Stopping to make way for an updated agent is no tampering.
    if (!run->stoppingForUpdate()) {
      subscriber::PostTamperStop(config, "signal");
    }
  }
  (*server)->Close();
  return result;
}

}  // namespace bw::cli
