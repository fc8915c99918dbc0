#include "server/server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "applog/applog.h"
#include "core/build_info.h"
#include "core/files.h"
#include "enforce/isolate.h"
#include "server/workers.h"
#include "subscriber/monitor.h"

namespace bw::server {
namespace {

Request toRequest(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  out.query.insert(in.params.begin(), in.params.end());
  for (const auto& [name, value] : in.headers) {
    out.headers.emplace(name, value);
  }
  out.body = in.body;
  return out;
}

// A request whose line the listener refused because it does not know the
// method (the listener reads only the common ones): any other well-formed
// method still gets the router's answer, 405 or the status page. The
// listener stops at the request line, so no header or body is known.
std::optional<Request> unknownMethodRequest(const httplib::Request& in) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  const auto tokenChar = [&](unsigned char c) {
    return std::isalnum(c) != 0 || kTokenMarks.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!in.path.empty() || in.method.empty() || !in.target.starts_with('/') ||
      (in.version != "HTTP/1.1" && in.version != "HTTP/1.0") ||
      std::find(std::begin(kKnown), std::end(kKnown), in.method) != std::end(kKnown) ||
      !std::all_of(in.method.begin(), in.method.end(), tokenChar)) {
    return std::nullopt;
  }
  Request out;
  out.method = in.method;
  out.path = httplib::detail::decode_url(in.target.substr(0, in.target.find_first_of("?#")), false);
  return out;
}

void fromResponse(Response&& in, httplib::Response& out) {
  out.status = in.status;
  std::string contentType;
  for (const auto& [name, value] : in.headers) {
    if (sameHeaderName(name, "Content-Type")) {
      contentType = value;
    } else {
      out.set_header(name.c_str(), value);
    }
  }
  if (!in.body.empty() || !contentType.empty()) {
    // The body is moved, not copied: a connection list is megabytes.
    out.body = std::move(in.body);
    out.headers.erase("Content-Type");
    out.set_header("Content-Type", contentType.empty() ? "text/plain" : contentType);
  }
}

// TLS 1.2 or later with forward-secret AEAD suites only, and the one
// certificate of the service.
bool setupTls(SSL_CTX& ctx, const cert::ServerCert& tls) {
  BIO* certBio = BIO_new_mem_buf(tls.certPem.data(), static_cast<int>(tls.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(tls.keyPem.data(), static_cast<int>(tls.keyPem.size()));
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_cipher_list(&ctx,
                                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                          "ECDHE-ECDSA-CHACHA20-POLY1305") == 1 &&
                  SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                  SSL_CTX_check_private_key(&ctx) == 1;
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  return ok;
}

// The listener's task queue over the elastic workers.
class WorkerQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { workers_.enqueue(std::move(fn)); }
  void shutdown() override { workers_.shutdown(); }

 private:
  Workers workers_;
};

}  // namespace

Server::Server(config::Config& config, ServerOptions options, SysTime started, store::Store store,
               cert::ServerCert tls, std::unique_ptr<enforce::Isolator> isolator, PlatformChoice platform)
    : cfg_(config),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()),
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
      .clock = &clock,
      .absoluteMax = enforce::kAbsoluteMax,
      .lostGrace = enforce::kLostGrace,
      .hooks = platform.isolation});
  return std::shared_ptr<Server>(new Server(config, std::move(options), started, std::move(*store),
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
  Serving(const cert::ServerCert& tls, const config::Config& config, std::shared_ptr<Server> owner)
      : listener([&tls](SSL_CTX& ctx) { return setupTls(ctx, tls); }),
        router(config, *owner, owner->clock()),
        server(std::move(owner)) {}

  httplib::SSLServer listener;
  Router router;
  std::shared_ptr<Server> server;  // keeps the documents' owner alive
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
bool buildsMachineLists(const httplib::Request& in) { return in.path == "/v1/connections" || in.path == "/v1/processes"; }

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

void handle(Serving& serving, const httplib::Request& in, httplib::Response& out) {
  const MachineListScope scope(buildsMachineLists(in));
  Response response;
  try {
    Request request = toRequest(in);
    request.context = &serving.requests;
    response = serving.router.handle(request);
  } catch (const std::exception& e) {
    applog::error("server: request {} {} failed: {}", in.method, in.path, e.what());
    response = Response{};
    writeError(response, 500, "internal_error");
  }
  fromResponse(std::move(response), out);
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

Result<void> Server::Run(Context& ctx) {
  const auto record = cfg_.view();
  const std::int64_t port = options_.port.has_value() ? *options_.port : record->Port;

  auto serving = std::make_shared<Serving>(tls_, cfg_, shared_from_this());
  httplib::SSLServer& listener = serving->listener;
  if (!listener.is_valid()) {
    const Error error("tls: cannot use the server certificate");
    applog::error("server stopped: {}", error);
    return std::unexpected(error);
  }
  // A fixed threshold: buffers of 128 KiB and more are mapped on their own
  // and unmapped when freed, instead of the threshold rising after the first
  // large free and later ones staying in the heaps.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Serving* state = serving.get();
  const auto handler = [state](const httplib::Request& in, httplib::Response& out) { handle(*state, in, out); };
  listener.set_payload_max_length(kMaxBodyBytes);
  listener.set_keep_alive_max_count(kKeepAliveRequests);
  listener.set_tcp_nodelay(true);
  listener.new_task_queue = [] { return new WorkerQueue(); };
  // Requests without a body are answered before the listener's own routing:
  // it refuses a POST without "Content-Length" (an empty body) and methods it
  // does not route. Requests with a body reach the handlers below once it has
  // been read, within the size limit.
  listener.set_pre_routing_handler([state](const httplib::Request& in, httplib::Response& out) {
    if (in.has_header("Content-Length") || in.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(*state, in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Answers the listener makes itself (a body over the limit, a request line
  // it cannot read) get the same headers and error body as the router's.
  listener.set_error_handler(httplib::Server::HandlerWithResponse([state](const httplib::Request& in,
                                                                          httplib::Response& out) {
    if (!out.body.empty()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (auto unknown = out.status == 400 ? unknownMethodRequest(in) : std::nullopt) {
      fromResponse(state->router.handle(*unknown), out);
      return httplib::Server::HandlerResponse::Handled;
    }
    fromResponse(state->router.reject(toRequest(in), out.status, "invalid_request"), out);
    return httplib::Server::HandlerResponse::Handled;
  }));
  listener.Get(".*", handler);
  listener.Post(".*", handler);
  listener.Put(".*", handler);
  listener.Delete(".*", handler);
  listener.Options(".*", handler);
  listener.Patch(".*", handler);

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
  errno = 0;
  int bound = 0;
  if (port == 0) {
    bound = listener.bind_to_any_port("127.0.0.1");
  } else if (listener.bind_to_port("127.0.0.1", static_cast<int>(port))) {
    bound = static_cast<int>(port);
  }
  if (bound <= 0) {
    const int err = errno;
    logListening(port, *record);
    return stopWith(Error(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port,
                                      err != 0 ? errnoText(err) : std::string("cannot listen"))));
  }
  boundPort_ = bound;
  logListening(bound, *record);

  {
    std::lock_guard lock(serving->mutex);
    serving->run = &ctx;
  }
  std::thread([serving] {
    serving->listener.listen_after_bind();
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
    serving->requests.cancel();
    stopTasks(std::chrono::steady_clock::now() + kShutdownDeadline);
    joinLoops();
    const Error error("listener stopped unexpectedly");
    applog::error("server stopped: {}", error);
    return std::unexpected(error);
  }
  // Graceful shutdown: no new connections and no new background work;
  // active requests and the tasks already running get the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  tasks_.cancel();
  listener.stop();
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
