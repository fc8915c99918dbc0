#include "https/https.h"

#include <httplib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace bw::https {
namespace {

// The library names its failures with one word ("Connection"); the logs and
// the dashboard get a phrase.
std::string transportError(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::BindIPAddress:
      return "cannot bind the local address";
    case httplib::Error::Read:
      return "read failed";
    case httplib::Error::Write:
      return "write failed";
    case httplib::Error::ExceedRedirectCount:
      return "too many redirects";
    case httplib::Error::Canceled:
      return "canceled";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification:
      return "TLS: server certificate not trusted";
    case httplib::Error::Compression:
      return "cannot decompress the body";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    default:
      return "transport error (" + httplib::to_string(error) + ")";
  }
}

using Clock = std::chrono::steady_clock;
// Gets the final status and one piece of the body.
using Sink = std::function<bool(int, std::string_view)>;

constexpr int kMaxRedirects = 10;

struct Target {
  std::string scheme;  // "https" or "http"
  std::string origin;  // scheme://host[:port]
  std::string path;    // /path?query

  [[nodiscard]] std::string_view host() const { return std::string_view(origin).substr(scheme.size() + 3); }
  // The host without port and without the brackets of an IPv6 address.
  [[nodiscard]] std::string_view hostName() const {
    std::string_view authority = host();
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
      return authority.substr(1, authority.find(']') - 1);
    }
    return authority.substr(0, authority.find(':'));
  }
};

Result<Target> splitUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || (url.substr(0, scheme) != "https" && url.substr(0, scheme) != "http")) {
    return fail(fmt::format("unsupported URL {}", quote(url)));
  }
  const auto slash = url.find('/', scheme + 3);
  Target target;
  target.scheme = std::string(url.substr(0, scheme));
  target.origin = std::string(url.substr(0, slash));
  target.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (target.origin.size() == scheme + 3) {
    return fail(fmt::format("URL without host: {}", quote(url)));
  }
  return target;
}

// The address a Location header points to, seen from `base`.
std::string resolve(const Target& base, std::string_view location) {
  const auto scheme = location.find("://");
  if (scheme != std::string_view::npos && scheme > 0 &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(scheme),
                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
    return std::string(location);
  }
  if (location.starts_with("//")) {
    return base.scheme + ":" + std::string(location);
  }
  if (location.starts_with('/')) {
    return base.origin + std::string(location);
  }
  const std::string_view path = std::string_view(base.path).substr(0, base.path.find('?'));
  return base.origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

// "GET" → "Get", the way request errors name their method.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

void dropHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [name](const auto& header) { return equalFoldAscii(header.first, name); });
}

// Stops the client in use once the deadline passes or the context is
// cancelled, also while it waits in a blocking read. The client's own stop
// cannot reach a connection that is still being set up (connect and TLS
// handshake), so the watchdog also shuts down its own duplicate of the
// client's socket. It keeps stopping until the exchange ends, so a stop that
// comes before the connection exists is not lost.
class Watchdog {
 public:
  Watchdog(Clock::time_point deadline, const Context* cancel)
      : thread_([this, deadline, cancel] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            if (!expired_ && !cancelled_) {
              if (Clock::now() >= deadline) {
                expired_ = true;
              } else if (cancel != nullptr && cancel->cancelled()) {
                cancelled_ = true;
              }
            }
            const bool fired = expired_ || cancelled_;
            if (fired && client_ != nullptr) {
              {
                std::lock_guard socketLock(socketMutex_);
                if (socket_ >= 0) {
                  ::shutdown(socket_, SHUT_RD);  // wakes the reader; nothing it writes then fails
                }
              }
              client_->stop();
            }
            const auto tick = Clock::now() + std::chrono::milliseconds(50);
            changed_.wait_until(lock, fired ? tick : std::min(deadline, tick));
          }
        }) {}

  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    release();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches `client` (nullptr: none) from now on.
  void watch(httplib::Client* client) {
    {
      std::lock_guard lock(mutex_);
      client_ = client;
      if (client == nullptr) {
        release();
      }
    }
    changed_.notify_all();
  }

  // Takes note of the socket the watched client is about to connect. The
  // duplicate stays open until the request ends, so its number never names
  // another file meanwhile. Runs inside the client's connect, which holds the
  // client's own lock that `stop` waits for, so it takes only socketMutex_.
  void adopt(int socket) {
    std::lock_guard lock(socketMutex_);
    if (socket_ >= 0) {
      ::close(socket_);
    }
    socket_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  }

  [[nodiscard]] bool expired() const { return expired_; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }

 private:
  void release() {
    std::lock_guard lock(socketMutex_);
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  httplib::Client* client_ = nullptr;  // under mutex_
  std::mutex socketMutex_;
  int socket_ = -1;  // under socketMutex_
  std::atomic<bool> expired_{false};
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

Result<void> configure(httplib::Client& client, const Target& target, const Options& options,
                       Clock::duration remaining) {
  if (options.environmentProxy) {
    auto proxy = proxyFor(target.scheme, target.hostName(), [](const char* name) {
      const char* value = std::getenv(name);
      return value == nullptr ? std::string() : std::string(value);
    });
    if (!proxy) {
      return std::unexpected(proxy.error());
    }
    if (*proxy) {
      client.set_proxy((*proxy)->host, (*proxy)->port);
      if (!(*proxy)->user.empty()) {
        client.set_proxy_basic_auth((*proxy)->user, (*proxy)->password);
      }
    }
  }
  client.enable_server_certificate_verification(true);
  if (!options.caFile.empty()) {
    client.set_ca_cert_path(options.caFile);
  }
  if (SSL_CTX* tls = client.ssl_context(); tls != nullptr) {
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  }
  client.set_follow_location(false);
  client.set_url_encode(!options.escapedUrl);
  client.set_keep_alive(false);
  client.set_tcp_nodelay(true);
  const auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                              std::chrono::milliseconds(1));
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  return {};
}

// One request with its redirects. `replyHeaders` receives the final answer's
// headers; with `okOnly` only a 200 body is read. With `sinkEnds` a sink
// that returns false ends the exchange normally; otherwise it fails it.
Result<int> exchange(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                     const Options& options, const Sink& sink, std::multimap<std::string, std::string>* replyHeaders,
                     bool okOnly, bool sinkEnds = false) {
  const auto failure = [&](std::string_view cause) {
    return fail(fmt::format("{} {}: {}", opName(method), quote(url), cause));
  };
  const auto deadline = Clock::now() + options.timeout;
  Watchdog watchdog(deadline, options.cancel);
  std::string currentMethod(method);
  std::string currentUrl(url);
  std::string payload(body);
  Headers sent = headers;
  bool secure = false;

  for (int hop = 0;; ++hop) {
    auto target = splitUrl(currentUrl);
    if (!target) {
      return failure(target.error().message());
    }
    secure = secure || target->scheme == "https";
    if (options.cancel != nullptr && options.cancel->cancelled()) {
      return failure("context canceled");
    }
    if (Clock::now() >= deadline) {
      return failure(fmt::format("time limit of {} exceeded", formatDuration(options.timeout)));
    }
    httplib::Client client(target->origin);
    if (!client.is_valid()) {
      return failure(fmt::format("unsupported URL {}", quote(currentUrl)));
    }
    if (auto configured = configure(client, *target, options, deadline - Clock::now()); !configured) {
      return failure(configured.error().message());
    }
    client.set_socket_options([&watchdog](socket_t socket) { watchdog.adopt(socket); });

    httplib::Request request;
    request.method = currentMethod;
    request.path = target->path;
    for (const auto& [name, value] : sent) {
      request.headers.emplace(name, value);
    }
    if (!request.has_header("User-Agent")) {
      request.headers.emplace("User-Agent", fmt::format("{}/{}", build::kCommandName, build::kAgentVersion));
    }
    if (!payload.empty() || currentMethod == "POST" || currentMethod == "PUT") {
      request.body = payload;
    }
    int status = 0;
    std::string location;
    std::uint64_t received = 0;
    bool tooLarge = false;
    bool capped = false;
    bool sinkStopped = false;
    bool sinkEnded = false;  // the sink was done: a normal end
    request.response_handler = [&](const httplib::Response& response) {
      status = response.status;
      if (isRedirect(status)) {
        location = response.get_header_value("Location");
        if (!location.empty()) {
          return false;  // the redirect's body is not read
        }
      }
      if (replyHeaders != nullptr) {
        replyHeaders->clear();
        replyHeaders->insert(response.headers.begin(), response.headers.end());
      }
      if (sinkEnds && !sink(status, {})) {
        sinkEnded = true;
        return false;
      }
      return !okOnly || status == 200;
    };
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
      if (options.maxBody > 0 && length > options.maxBody - received) {
        if (!options.cut) {
          tooLarge = true;
          return false;
        }
        length = static_cast<size_t>(options.maxBody - received);
        capped = true;
      }
      received += length;
      if (length > 0 && !sink(status, std::string_view(data, length))) {
        (sinkEnds ? sinkEnded : sinkStopped) = true;
        return false;
      }
      return !capped;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    watchdog.watch(&client);
    const bool ok = client.send(request, response, error);
    watchdog.watch(nullptr);
    if (watchdog.expired() || (!ok && Clock::now() >= deadline)) {
      return failure(fmt::format("time limit of {} exceeded", formatDuration(options.timeout)));
    }
    if (watchdog.cancelled()) {
      return failure("context canceled");
    }
    if (tooLarge) {
      return failure(fmt::format("response body exceeds {} bytes", options.maxBody));
    }
    if (sinkStopped) {
      return failure("body not accepted");
    }
    if (!location.empty()) {
      if (hop == kMaxRedirects) {
        return failure(fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      std::string next = resolve(*target, location);
      if (secure && !next.starts_with("https://")) {
        return failure(fmt::format("refusing redirect from https to {}", quote(next)));
      }
      if (status == 303 || ((status == 301 || status == 302) && currentMethod == "POST")) {
        currentMethod = currentMethod == "HEAD" ? "HEAD" : "GET";
        payload.clear();
        dropHeader(sent, "Content-Type");
      }
      auto nextTarget = splitUrl(next);
      if (nextTarget && nextTarget->host() != target->host()) {
        // Credentials are for the host they were given for.
        dropHeader(sent, "Authorization");
        dropHeader(sent, "Cookie");
      }
      currentUrl = std::move(next);
      continue;
    }
    if (!ok && !capped && !sinkEnded && !(okOnly && status != 0 && status != 200)) {
      return failure(transportError(error));
    }
    return status;
  }
}

}  // namespace

Result<Reply> send(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options) {
  Reply reply;
  auto status = exchange(
      method, url, headers, body, options,
      [&reply](int, std::string_view piece) {
        reply.body.append(piece);
        return true;
      },
      &reply.headers, false);
  if (!status) {
    return std::unexpected(status.error());
  }
  reply.status = *status;
  return reply;
}

Result<int> download(std::string_view url, const std::function<bool(std::string_view)>& sink,
                     const Options& options) {
  return exchange(
      "GET", url, {}, {}, options, [&sink](int, std::string_view piece) { return sink(piece); }, nullptr, true);
}

Result<int> stream(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options, const StreamSink& sink) {
  Options unlimited = options;
  unlimited.maxBody = 0;
  unlimited.cut = false;
  return exchange(method, url, headers, body, unlimited, sink, nullptr, false, true);
}

}  // namespace bw::https
