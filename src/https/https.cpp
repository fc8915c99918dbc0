#include "https/https.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "beast/beast.h"
#include "core/build_info.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace bw::https {

namespace asio = bw::beast::asio;
namespace http = bw::beast::http;
using bw::beast::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxRedirects = 10;
// Largest head of an answer (status line and headers).
constexpr std::uint32_t kMaxHead = 64 * 1024;
// Bytes handed to a sink at a time.
constexpr std::size_t kPiece = 16 * 1024;
// How often a wait looks at the deadline and the run context.
constexpr std::chrono::milliseconds kPollSlice{20};

struct Target {
  std::string scheme;  // "https" or "http"
  std::string origin;  // scheme://host[:port]
  std::string path;    // /path?query

  [[nodiscard]] bool secure() const { return scheme == "https"; }
  // host[:port] as written in the URL, without credentials.
  [[nodiscard]] std::string_view host() const {
    std::string_view authority = std::string_view(origin).substr(scheme.size() + 3);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    return authority;
  }
  // The host without port and without the brackets of an IPv6 address.
  [[nodiscard]] std::string_view hostName() const {
    const std::string_view authority = host();
    if (authority.starts_with('[')) {
      return authority.substr(1, authority.find(']') - 1);
    }
    return authority.substr(0, authority.find(':'));
  }
  // The port after the host, or the scheme's; 0 when it is not a port.
  [[nodiscard]] int port() const {
    std::string_view rest = host();
    if (rest.starts_with('[')) {
      rest.remove_prefix(std::min(rest.size(), rest.find(']') + 1));
    } else {
      rest.remove_prefix(std::min(rest.size(), rest.find(':')));
    }
    if (rest.empty()) {
      return secure() ? 443 : 80;
    }
    int port = 0;
    const auto digits = rest.substr(1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!rest.starts_with(':') || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
        port < 1 || port > 65535) {
      return 0;
    }
    return port;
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
  if (target.hostName().empty()) {
    return fail(fmt::format("URL without host: {}", quote(url)));
  }
  if (target.port() == 0) {
    return fail(fmt::format("unsupported URL {}", quote(url)));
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

// The request target as sent. Blanks, control characters and bytes above
// 0x7f never go out raw, so nothing in a URL can end the request line;
// unless the URL is already escaped, "+", "'", "," and ";" are escaped too.
std::string requestTarget(std::string_view path, bool escaped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool reserved = !escaped && (c == '+' || c == '\'' || c == ',' || c == ';');
    if (byte <= 0x20 || byte >= 0x7f || reserved) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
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

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// A failure the caller sees as the cause of "Get \"url\": cause".
struct Fault {
  std::string cause;
};

// One TCP connection, with TLS unless it speaks plain HTTP, and the bytes
// read from it that no answer has taken yet.
struct Connection {
  Connection(asio::io_context& io, asio::ssl::context& tls, bool secure) : stream(io, tls), secure(secure) {}

  tcp::socket& socket() { return stream.next_layer(); }

  // Runs `f` on the layer that carries HTTP.
  template <class F>
  void onStream(F&& f) {
    if (secure) {
      f(stream);
    } else {
      f(socket());
    }
  }

  // Whether the idle connection can take another request: the peer has
  // neither closed it nor sent anything (a TLS alert, stray bytes) since
  // the last answer.
  bool stillOpen() {
    if (!socket().is_open() || buffer.size() > 0) {
      return false;
    }
    if (secure) {
      SSL* ssl = stream.native_handle();
      if (SSL_pending(ssl) > 0 || BIO_pending(SSL_get_rbio(ssl)) > 0) {
        return false;
      }
    }
    char byte = 0;
    const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  asio::ssl::stream<tcp::socket> stream;
  bool secure;
  boost::beast::flat_buffer buffer{2 * kMaxHead};
};

}  // namespace

// ---- Session ---------------------------------------------------------------------

struct Session::State {
  std::mutex mutex;
  asio::io_context io{1};
  // Client TLS settings by trusted CA file ("": the system trust store).
  std::map<std::string, std::unique_ptr<asio::ssl::context>> trust;
  // Idle connections by origin, proxy and CA file.
  std::map<std::string, std::unique_ptr<Connection>> idle;
  int opened = 0;
};

struct SessionAccess {
  static Session::State& state(Session& session) { return *session.state_; }
};

Session::Session() : state_(std::make_unique<State>()) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

int Session::connectionsOpened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

namespace {

// The part of a request that stays the same across resends: its deadline,
// its cancellation and the session it runs on.
class Exchange {
 public:
  enum class Stop { none, expired, cancelled };

  Exchange(Session::State& state, const Options& options)
      : state_(state), options_(options), deadline_(Clock::now() + options.timeout) {}

  [[nodiscard]] Stop stop() const { return stop_; }
  [[nodiscard]] Session::State& state() const { return state_; }

  // Notes a passed deadline or a cancelled context; true when the exchange
  // must end.
  bool stopping() {
    if (stop_ == Stop::none) {
      if (options_.cancel != nullptr && options_.cancel->cancelled()) {
        stop_ = Stop::cancelled;
      } else if (Clock::now() >= deadline_) {
        stop_ = Stop::expired;
      }
    }
    return stop_ != Stop::none;
  }

  // Starts one operation on `connection` with `initiate(handler)` and runs
  // the session's event loop until it completes. A deadline that passes or
  // a cancellation closes the socket, which ends the operation at once.
  template <class Initiate>
  error_code await(Connection& connection, Initiate&& initiate) {
    std::optional<error_code> outcome;
    state_.io.restart();
    std::forward<Initiate>(initiate)([&outcome](error_code ec, auto&&...) { outcome = ec; });
    bool closed = false;
    while (!outcome) {
      if (!closed && stopping()) {
        error_code ignored;
        connection.socket().close(ignored);
        closed = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      state_.io.run_one_for(std::clamp(left, std::chrono::milliseconds(1), kPollSlice));
    }
    return *outcome;
  }

  // The client TLS settings for the exchange's trust anchors.
  std::expected<asio::ssl::context*, Fault> tls() {
    auto& slot = state_.trust[options_.caFile];
    if (!slot) {
      auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
      error_code ec;
      if (options_.caFile.empty()) {
        // OpenSSL's default paths: SSL_CERT_FILE and SSL_CERT_DIR apply.
        context->set_default_verify_paths(ec);
      } else {
        context->load_verify_file(options_.caFile, ec);
      }
      if (ec) {
        state_.trust.erase(options_.caFile);
        return std::unexpected(Fault{"cannot load the trusted certificates"});
      }
      context->set_verify_mode(asio::ssl::verify_peer);
      slot = std::move(context);
    }
    return slot.get();
  }

 private:
  Session::State& state_;
  const Options& options_;
  const Clock::time_point deadline_;
  Stop stop_ = Stop::none;
};

// Where the connection for a target goes: straight there, or to a proxy.
struct Route {
  std::optional<Proxy> proxy;
  std::string key;  // names the connection in the session
};

std::expected<Route, Fault> routeFor(const Target& target, const Options& options) {
  Route route;
  if (options.environmentProxy) {
    auto proxy = proxyFor(target.scheme, target.hostName(), [](const char* name) {
      const char* value = std::getenv(name);
      return value == nullptr ? std::string() : std::string(value);
    });
    if (!proxy) {
      return std::unexpected(Fault{proxy.error().message()});
    }
    route.proxy = std::move(*proxy);
  }
  route.key = target.origin + " " + options.caFile;
  if (route.proxy) {
    route.key += fmt::format(" via {}:{}@{}:{}", route.proxy->user, route.proxy->password, route.proxy->host,
                             route.proxy->port);
  }
  return route;
}

Fault connectFault(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return {"connection timed out"};
  }
  return {"cannot connect"};
}

// Opens a TCP connection to `host`:`port` (an address or a name).
std::optional<Fault> connectTo(Exchange& exchange, Connection& connection, const std::string& host, int port) {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, static_cast<std::uint16_t>(port));
  } else {
    tcp::resolver resolver(exchange.state().io);
    const auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
      return Fault{"cannot connect"};
    }
    for (const auto& entry : found) {
      endpoints.push_back(entry.endpoint());
    }
  }
  ec = exchange.await(connection, [&](auto handler) {
    asio::async_connect(connection.socket(), endpoints, std::move(handler));
  });
  if (ec) {
    return connectFault(ec);
  }
  connection.socket().set_option(tcp::no_delay(true), ec);
  return std::nullopt;
}

// Asks the proxy for a tunnel to the target's host and port.
std::optional<Fault> openTunnel(Exchange& exchange, Connection& connection, const Target& target,
                                const Proxy& proxy) {
  std::string authority(target.host());
  if (authority.size() == target.hostName().size() + (authority.starts_with('[') ? 2 : 0)) {
    authority += fmt::format(":{}", target.port());
  }
  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  if (!proxy.user.empty()) {
    request.set(http::field::proxy_authorization, "Basic " + base64(proxy.user + ":" + proxy.password));
  }
  error_code ec = exchange.await(connection, [&](auto handler) {
    http::async_write(connection.socket(), request, std::move(handler));
  });
  if (ec) {
    return Fault{"cannot connect"};
  }
  http::response_parser<http::empty_body> answer;
  answer.header_limit(kMaxHead);
  answer.skip(true);  // a tunnel's answer has no body
  ec = exchange.await(connection, [&](auto handler) {
    http::async_read_header(connection.socket(), connection.buffer, answer, std::move(handler));
  });
  if (ec) {
    return Fault{"cannot connect"};
  }
  if (answer.get().result_int() != 200) {
    return Fault{fmt::format("proxy refused the tunnel (HTTP {})", answer.get().result_int())};
  }
  if (connection.buffer.size() > 0) {
    return Fault{"proxy sent bytes before the tunnel opened"};
  }
  return std::nullopt;
}

// Sets up a new connection for `target`: TCP (through the proxy's tunnel),
// then TLS with the server's certificate checked against the trust anchors
// and the host's name or address.
std::expected<std::unique_ptr<Connection>, Fault> openConnection(Exchange& exchange, const Target& target,
                                                                 const Route& route) {
  auto tls = exchange.tls();
  if (!tls) {
    return std::unexpected(tls.error());
  }
  auto connection = std::make_unique<Connection>(exchange.state().io, **tls, target.secure());
  ++exchange.state().opened;
  const std::string host(target.hostName());
  const std::string firstHop = route.proxy ? route.proxy->host : host;
  const int firstPort = route.proxy ? route.proxy->port : target.port();
  if (auto fault = connectTo(exchange, *connection, firstHop, firstPort)) {
    return std::unexpected(*fault);
  }
  if (route.proxy && target.secure()) {
    if (auto fault = openTunnel(exchange, *connection, target, *route.proxy)) {
      return std::unexpected(*fault);
    }
  }
  if (!target.secure()) {
    return connection;
  }
  SSL* ssl = connection->stream.native_handle();
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    // A name: sent as SNI and checked against the certificate's names.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  } else {
    // An address: checked against the certificate's IP addresses.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  ec = exchange.await(*connection, [&](auto handler) {
    connection->stream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  });
  if (ec) {
    if (SSL_get_verify_result(ssl) != X509_V_OK) {
      return std::unexpected(Fault{"TLS: server certificate not trusted"});
    }
    return std::unexpected(Fault{"TLS handshake failed"});
  }
  return connection;
}

// What one request with its redirects needs besides the exchange.
struct Call {
  std::string_view method;
  std::string_view url;
  const Headers& headers;
  std::string_view body;
  const Options& options;
  const std::function<bool(int, std::string_view)>& sink;
  std::multimap<std::string, std::string>* replyHeaders;
  bool okOnly;    // only a 200 body is read
  bool sinkEnds;  // a sink that returns false ends the exchange normally
};

Result<int> run(Exchange& exchange, const Call& call) {
  const Options& options = call.options;
  const auto failure = [&](std::string_view cause) {
    return fail(fmt::format("{} {}: {}", opName(call.method), quote(call.url), cause));
  };
  const auto stopped = [&]() {
    return exchange.stop() == Exchange::Stop::cancelled
               ? failure("context canceled")
               : failure(fmt::format("time limit of {} exceeded", formatDuration(options.timeout)));
  };
  std::string currentMethod(call.method);
  std::string currentUrl(call.url);
  std::string payload(call.body);
  Headers sent = call.headers;
  bool secure = false;
  Session::State& state = exchange.state();

  for (int hop = 0;; ++hop) {
    auto target = splitUrl(currentUrl);
    if (!target) {
      return failure(target.error().message());
    }
    secure = secure || target->secure();
    if (exchange.stopping()) {
      return stopped();
    }
    auto route = routeFor(*target, options);
    if (!route) {
      return failure(route.error().cause);
    }

    http::request<http::string_body> request;
    request.version(11);
    request.method_string(currentMethod);
    request.target(route->proxy && !target->secure() ? target->origin + requestTarget(target->path, options.escapedUrl)
                                                     : requestTarget(target->path, options.escapedUrl));
    request.set(http::field::host, target->host());
    bool agent = false;
    for (const auto& [name, value] : sent) {
      request.insert(name, value);
      agent = agent || equalFoldAscii(name, "User-Agent");
    }
    if (!agent) {
      request.set(http::field::user_agent, fmt::format("{}/{}", build::kCommandName, build::kAgentVersion));
    }
    if (route->proxy && !target->secure() && !route->proxy->user.empty()) {
      request.set(http::field::proxy_authorization,
                  "Basic " + base64(route->proxy->user + ":" + route->proxy->password));
    }
    if (options.session == nullptr) {
      request.set(http::field::connection, "close");
    }
    request.body() = payload;
    if (!payload.empty() || currentMethod == "POST" || currentMethod == "PUT") {
      request.content_length(payload.size());
    }
    const bool repeatable = currentMethod == "GET" || currentMethod == "HEAD" || options.repeatable;

    // Sends on the kept-alive connection when there is one, and sends once
    // more on a new connection when that one turns out to be closed before
    // any answer came and the request may go out twice.
    std::unique_ptr<Connection> connection;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (int attempt = 0; !parser; ++attempt) {
      bool reused = false;
      if (attempt == 0) {
        if (auto kept = state.idle.extract(route->key); kept && kept.mapped()->stillOpen()) {
          connection = std::move(kept.mapped());
          reused = true;
        }
      }
      if (!reused) {
        auto opened = openConnection(exchange, *target, *route);
        if (exchange.stop() != Exchange::Stop::none) {
          return stopped();
        }
        if (!opened) {
          return failure(opened.error().cause);
        }
        connection = std::move(*opened);
      }
      error_code ec = exchange.await(*connection, [&](auto handler) {
        connection->onStream([&](auto& stream) { http::async_write(stream, request, std::move(handler)); });
      });
      if (exchange.stop() != Exchange::Stop::none) {
        return stopped();
      }
      if (ec) {
        if (reused && repeatable) {
          continue;
        }
        return failure("write failed");
      }
      parser.emplace();
      parser->header_limit(kMaxHead);
      parser->body_limit(boost::none);  // the caller's limit applies, below
      if (currentMethod == "HEAD") {
        parser->skip(true);
      }
      ec = exchange.await(*connection, [&](auto handler) {
        connection->onStream(
            [&](auto& stream) { http::async_read_header(stream, connection->buffer, *parser, std::move(handler)); });
      });
      if (exchange.stop() != Exchange::Stop::none) {
        return stopped();
      }
      if (ec) {
        if (reused && repeatable && !parser->got_some() && connection->buffer.size() == 0) {
          parser.reset();
          continue;
        }
        return failure(ec == http::error::header_limit ? "answer head too large" : "read failed");
      }
    }

    const auto& head = parser->get();
    const int status = head.result_int();
    if (isRedirect(status)) {
      if (const auto location = head[http::field::location]; !location.empty()) {
        // The redirect's body is not read, and its connection not kept.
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
    }
    if (call.replyHeaders != nullptr) {
      call.replyHeaders->clear();
      for (const auto& field : head) {
        call.replyHeaders->emplace(std::string(field.name_string()), std::string(field.value()));
      }
    }
    if (call.sinkEnds && !call.sink(status, {})) {
      return status;
    }
    if (call.okOnly && status != 200) {
      return status;
    }

    std::uint64_t received = 0;
    char piece[kPiece];
    while (!parser->is_done()) {
      parser->get().body().data = piece;
      parser->get().body().size = sizeof piece;
      error_code ec = exchange.await(*connection, [&](auto handler) {
        connection->onStream(
            [&](auto& stream) { http::async_read_some(stream, connection->buffer, *parser, std::move(handler)); });
      });
      if (ec == http::error::need_buffer) {
        ec = {};
      }
      if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
        // A body that runs to the end of the connection, closed without
        // TLS's goodbye.
        ec = {};
        parser->put_eof(ec);
      }
      std::size_t length = sizeof piece - parser->get().body().size;
      bool capped = false;
      if (options.maxBody > 0 && length > options.maxBody - received) {
        if (!options.cut) {
          return failure(fmt::format("response body exceeds {} bytes", options.maxBody));
        }
        length = static_cast<std::size_t>(options.maxBody - received);
        capped = true;
      }
      received += length;
      if (length > 0 && !call.sink(status, std::string_view(piece, length))) {
        if (call.sinkEnds) {
          return status;
        }
        return failure("body not accepted");
      }
      if (capped) {
        return status;
      }
      if (exchange.stop() != Exchange::Stop::none) {
        return stopped();
      }
      if (ec) {
        return failure("read failed");
      }
    }
    if (options.session != nullptr && parser->keep_alive() && connection->buffer.size() == 0) {
      state.idle[route->key] = std::move(connection);
    }
    return status;
  }
}

// One request with its redirects, on the session's connections or on a
// connection of its own.
Result<int> perform(const Call& call) {
  const auto failure = [&](std::string_view cause) {
    return fail(fmt::format("{} {}: {}", opName(call.method), quote(call.url), cause));
  };
  try {
    if (call.options.session == nullptr) {
      Session own;
      Exchange exchange(SessionAccess::state(own), call.options);
      return run(exchange, call);
    }
    Session::State& state = SessionAccess::state(*call.options.session);
    std::lock_guard lock(state.mutex);
    Exchange exchange(state, call.options);
    auto result = run(exchange, call);
    return result;
  } catch (const std::exception& e) {
    return failure(fmt::format("transport error ({})", e.what()));
  }
}

}  // namespace

Result<Reply> send(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options) {
  Reply reply;
  const std::function<bool(int, std::string_view)> sink = [&reply](int, std::string_view piece) {
    reply.body.append(piece);
    return true;
  };
  auto status = perform({method, url, headers, body, options, sink, &reply.headers, false, false});
  if (!status) {
    return std::unexpected(status.error());
  }
  reply.status = *status;
  return reply;
}

Result<int> download(std::string_view url, const std::function<bool(std::string_view)>& sink,
                     const Options& options) {
  const std::function<bool(int, std::string_view)> pieces = [&sink](int, std::string_view piece) {
    return sink(piece);
  };
  const Headers none;
  return perform({"GET", url, none, {}, options, pieces, nullptr, true, false});
}

Result<int> stream(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options, const StreamSink& sink) {
  Options unlimited = options;
  unlimited.maxBody = 0;
  unlimited.cut = false;
  return perform({method, url, headers, body, unlimited, sink, nullptr, false, true});
}

}  // namespace bw::https
