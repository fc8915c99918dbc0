#include "server/server.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "applog/applog.h"
#include "core/build_info.h"
#include "core/files.h"
#include "enforce/isolate.h"
#include "server/listener.h"
#include "subscriber/monitor.h"

namespace bw::server {
namespace {

}  // namespace

Server::Server(config::Config& config, ServerOptions options, std::unique_ptr<LoopWatch> watch, SysTime started,
               store::Store store, cert::ServerCert tls, std::unique_ptr<enforce::Isolator> isolator,
               PlatformChoice platform)
    : cfg_(config),
      options_(std::move(options)),
      watch_(std::move(watch)),
      clock_(*watch_),
      started_(started),
      store_(std::move(store)),
      reader_(options_.host),
      samples_(newSampleStore(store_)),
      tls_(std::move(tls)),
      isolator_(std::move(isolator)),
      platform_(std::move(platform)),
      mode_(config.view()->Mode),
      run_(options_.run ? options_.run : std::make_shared<subscriber::RunControl>()) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::New(config::Config& config, ServerOptions options) {
  const bool configured = options.dataDir.empty();
  const auto dbPath = configured ? config::DBPath() : options.dataDir / "data" / "history.db";
  const auto certDir = configured ? config::CertDir() : options.dataDir / "certs";
  const Clock& clock = options.clock != nullptr ? *options.clock : systemClock();
  // The isolator's loop waits on the loops' clock like every other loop.
  auto watch = std::make_unique<LoopWatch>(clock, options.longestPass, options.hang);
  auto store = store::Store::Open(dbPath, clock);
  if (!store) {
    return wrap("open store", store.error());
  }
  auto ensured = cert::Ensure(certDir);
  if (!ensured) {
    return wrap("ensure cert", ensured.error());
  }
  if (ensured->created) {
    ignore(cert::TrustCA(certDir, config::ServiceMode()), "trust the local CA");
  }
  const SysTime started = clock.now();
  PlatformChoice platform =
      choosePlatform(*config.view(), options.host, configured ? config::DataDir() : options.dataDir / "data");
  // Nothing is read from the state file here: the isolator's loop recovers
  // it when it starts.
  auto isolator = std::make_unique<enforce::Isolator>(enforce::IsolatorSettings{
      .statePath = configured ? config::IsolationPath() : options.dataDir / "isolation.json",
      .clock = watch.get(),
      .absoluteMax = enforce::kAbsoluteMax,
      .lostGrace = enforce::kLostGrace,
      .hooks = platform.isolation});
  return std::shared_ptr<Server>(new Server(config, std::move(options), std::move(watch), started, std::move(*store),
                                            std::move(ensured->tls), std::move(isolator), std::move(platform)));
}

std::string Server::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void Server::Close() { ignore(store_.Close(), "close the history store"); }

namespace {

// What the serving thread shares with Run: it may outlive Run when the
// shutdown deadline passes with requests still active.
struct Serving {
  Serving(const config::Config& config, std::shared_ptr<Server> owner)
      : router(config, *owner, owner->clock(), {.changesNeedToken = owner->changesNeedToken()}),
        server(std::move(owner)) {}

  Router router;
  std::shared_ptr<Server> server;  // keeps the documents' owner alive
  std::shared_ptr<Listener> listener;
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  // Until Run shuts the listener down, a listener that ends by itself
  // cancels the run; after that the run context is no longer touched.
  Context* run = nullptr;
  // The requests' context: cancelled once the shutdown deadline has passed,
  // so that requests still waiting on an outside server give up.
  Context requests;
};

// The process and connection lists build documents in proportion to the
// machine (every process, every socket) on whichever worker serves them.
// Large buffers are mapped on their own so that they go back when freed, and
// when the last such request ends the pages its small objects left free in
// the workers' heaps go back as well: an idle agent keeps its start-up size.
bool buildsMachineLists(const Request& in) { return in.path == "/v1/connections" || in.path == "/v1/processes"; }

std::atomic<int> machineListsInFlight{0};

class MachineListScope {
 public:
  explicit MachineListScope(bool active) : active_(active) {
    if (active_) {
      machineListsInFlight.fetch_add(1);
    }
  }
  MachineListScope(const MachineListScope&) = delete;
  MachineListScope& operator=(const MachineListScope&) = delete;
  ~MachineListScope() {
    if (active_ && machineListsInFlight.fetch_sub(1) == 1) {
      ::malloc_trim(0);
    }
  }

 private:
  bool active_;
};

// Pre-flights and the health document are answered on the event loop: they
// read nothing that can block. The self-update trigger waits up to its check's
// time limit, so it gets workers of its own.
Lane laneOf(const Request& request) {
  if (request.method == "OPTIONS" || request.path == "/v1/health") {
    return Lane::loop;
  }
  return request.path == "/v1/update" ? Lane::slow : Lane::pool;
}

ListenerHandlers handlersOf(Serving& serving) {
  Serving* state = &serving;
  return ListenerHandlers{
      .answer =
          [state](const Request& in) {
            const MachineListScope scope(buildsMachineLists(in));
            Request request = in;
            request.context = &state->requests;
            return state->router.handle(request);
          },
      .refuse = [state](const Request& in,
                        int status) { return state->router.reject(in, status, "invalid_request"); },
      .lane = laneOf,
  };
}

}  // namespace

void Server::stopTasks(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  if (!tasks_.stop(left)) {
    applog::error("server: {} background task(s) still running at shutdown", tasks_.running());
  }
}

void Server::logListening(std::int64_t port, const config::Record& record) const {
  applog::info("listening on https://127.0.0.1:{} (mode={}, enrolled={})", port, Mode(),
               config::IsEnrolled(record) ? "true" : "false");
}

std::string Server::statusLine(std::int64_t port) const {
  return fmt::format("serving https://127.0.0.1:{}; {}; {}", port, cfg_.IsEnrolled() ? "enrolled" : "not enrolled",
                     isolator_->IsIsolated() ? "isolation in force" : "no isolation");
}

Result<void> Server::Run(Context& ctx) {
  const auto record = cfg_.view();
  const std::int64_t port = options_.port.has_value() ? *options_.port : record->Port;

  auto serving = std::make_shared<Serving>(cfg_, shared_from_this());
  // A fixed threshold: buffers of 128 KiB and more are mapped on their own
  // and unmapped when freed, instead of the threshold rising after the first
  // large free and later ones staying in the heaps.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  startLoops(ctx);
  const auto stopWith = [&](const Error& error) -> Result<void> {
    applog::error("server stopped: {}", error);
    ctx.cancel();
    tasks_.cancel();
    joinLoops();
    return std::unexpected(error);
  };
  if (port < 0 || port > 65535) {
    logListening(port, *record);
    return stopWith(Error(fmt::format("listen tcp: address {}: invalid port", port)));
  }
  ListenerLimits limits;
  limits.maxBodyBytes = kMaxBodyBytes;
  limits.keepAliveRequests = kKeepAliveRequests;
  auto listener = Listener::Bind("127.0.0.1", static_cast<int>(port), tls_, handlersOf(*serving), limits);
  if (!listener) {
    logListening(port, *record);
    return stopWith(listener.error());
  }
  serving->listener = *listener;
  boundPort_ = (*listener)->port();
  logListening(boundPort_, *record);
  const supervise::Notifier& notifier = options_.notifier;
  ignore(notifier.ready(statusLine(boundPort_)), "tell the service manager the agent is ready");
  // Ended by the run context's cancellation, whichever way the run ends.
  std::thread supervisor([this, &ctx, &notifier, listener = *listener] {
    superviseRun(ctx, SupervisorDeps{.notifier = notifier,
                                     .loops = *watch_,
                                     .post = [listener](std::function<void()> work) { listener->post(std::move(work)); },
                                     .status = [this] { return statusLine(boundPort_); },
                                     .hang = options_.hang});
  });

  {
    std::lock_guard lock(serving->mutex);
    serving->run = &ctx;
  }
  std::thread([serving] {
    serving->listener->serve();
    {
      std::lock_guard lock(serving->mutex);
      serving->finished = true;
      if (serving->run != nullptr) {
        serving->run->cancel();  // wakes Run, which tells this end from a cancellation
      }
    }
    serving->changed.notify_all();
  }).detach();

  // Wait for the cancellation, or for a listener that ends by itself.
  ctx.wait();
  bool listenerEnded = false;
  {
    std::lock_guard lock(serving->mutex);
    serving->run = nullptr;
    listenerEnded = serving->finished;
  }
  if (listenerEnded) {
    supervisor.join();
    serving->requests.cancel();
    stopTasks(std::chrono::steady_clock::now() + kShutdownDeadline);
    joinLoops();
    const Error error("listener stopped unexpectedly");
    applog::error("server stopped: {}", error);
    return std::unexpected(error);
  }
  // Graceful shutdown: no new connections and no new background work;
  // active requests and the tasks already running get the deadline.
  ignore(notifier.stopping(), "tell the service manager the agent is stopping");
  supervisor.join();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  tasks_.cancel();
  serving->listener->shutdown(deadline);
  {
    std::unique_lock lock(serving->mutex);
    serving->changed.wait_until(lock, deadline, [&] { return serving->finished; });
  }
  serving->requests.cancel();
  stopTasks(deadline);
  joinLoops();
  return {};
}

}  // namespace bw::server
