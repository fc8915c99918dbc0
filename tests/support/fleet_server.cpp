#include "support/fleet_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace bw::testing {
namespace {

// Reading a head fails once more than this is buffered without its blank line.
constexpr std::size_t kMaxHead = 64 * 1024;
// A Content-Length above 64 MiB ends the connection before any body is read.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr auto kLongest = std::chrono::seconds(120);  // bound of every wait inside the servers

// Throws a runtime_error with the "fleet server: " prefix.
void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("fleet server: ") + what);
  }
}

// ASCII case-insensitive equality; the casts to unsigned char keep tolower away from negative
// values.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends: "  text/plain \t" gives "text/plain"; an all-blank text
// gives "".
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A listening socket on 127.0.0.1:`port` (0: any), or on the given socket
// already bound there; returns fd and port.
std::pair<int, int> listenLoopback(int port, int bound = -1) {
  // Either the socket already bound by the caller or a new one.
  const int fd = bound >= 0 ? bound : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof addr;
  // bind is skipped for a socket that is already bound; getsockname reads back the real port, so a
  // request for 0 returns the one picked.
  if ((bound < 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    // The socket is closed even when the caller passed it in.
    throw std::runtime_error("fleet server: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return {fd, ntohs(addr.sin_port)};
}

// Waits for a connection while checking `stopping` every 50 ms; -1 once
// stopping.
template <class Stopping>
int acceptUntil(int listenFd, const Stopping& stopping) {
  while (!stopping()) {
    pollfd p{listenFd, POLLIN, 0};
    // 50 ms per poll; a timeout or an error just checks `stopping` again.
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    // A failed accept also goes round again.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // A read on a client that stays silent fails after 30 s, which ends that connection.
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return fd;
    }
  }
  return -1;
}

// Unknown codes get the generic phrase "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Deleter for the unique_ptr in serve, so the SSL object is freed on every return.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// ---- FleetRequest -------------------------------------------------------------

std::string FleetRequest::header(const std::string& name) const {
  // The first header whose name matches in any case; a missing header gives the same "" as an
  // empty one.
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) {
      return value;
    }
  }
  return {};
}

nlohmann::json FleetRequest::json() const {
  // Parsed with exceptions off: an empty or invalid body gives a null JSON value.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// ---- FleetServer ----------------------------------------------------------------

struct FleetServer::Tls {
  // Freed with the server; SSL_CTX_free accepts null.
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

FleetServer::FleetServer(const std::filesystem::path& dir) : FleetServer(dir, Options{}) {}

// A CA passed in lets several servers share one root; otherwise a fresh one is made.
FleetServer::FleetServer(const std::filesystem::path& dir, Options options)
    : ca_(options.ca != nullptr ? options.ca : std::make_shared<TestCA>()), tls_(std::make_unique<Tls>()) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer is a write error here
  caFile_ = dir / "fleet-test-ca.pem";
  // Clients are pointed at this file to trust the server.
  ca_->writeCert(caFile_);
  const auto leaf = ca_->issue(options.altNames);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  require(tls_->ctx != nullptr, "TLS context");
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(leaf.certPem.data(), static_cast<int>(leaf.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(leaf.keyPem.data(), static_cast<int>(leaf.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // && stops at the first failure; the context takes its own references, so the local certificate,
  // key and BIOs are released below whatever happened (the free calls accept null).
  const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  require(loaded, "server certificate");

  // Set before the accept thread starts, since connection threads read it.
  keepAlive_ = options.keepAlive;
  // `options.socket`, when given, is a socket already bound on the port.
  std::tie(listenFd_, port_) = listenLoopback(options.port, options.socket);
  // Started last, once the context, port and socket are all set.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FleetServer::~FleetServer() {
  {
    // Under the lock, so the accept loop cannot register a socket after this loop has run.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown wakes the connection threads blocked in SSL_read; each thread closes its own
    // socket.
    for (const int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Wakes answers waiting out a delay or a hang, which watch `stopping_`.
  changed_.notify_all();
  // The accept loop sees `stopping_` within one 50 ms poll.
  acceptThread_.join();
  ::close(listenFd_);
  std::unique_lock lock(mutex_);
  // The detached threads use `this`, so their end is awaited, for at most 120 s.
  changed_.wait_for(lock, kLongest, [this] { return active_ == 0; });
}

std::string FleetServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FleetServer::reply(const std::string& method, const std::string& path, FleetReply reply) {
  // A script of one reply, which then repeats for every request (see next).
  script(method, path, {std::move(reply)});
}

void FleetServer::script(const std::string& method, const std::string& path, std::vector<FleetReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script for the same method and path.
  scripts_[{method, path}] = std::deque<FleetReply>(replies.begin(), replies.end());
}

void FleetServer::defaultReply(FleetReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

std::vector<FleetRequest> FleetServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FleetRequest> FleetServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<FleetRequest> out;
  // Exact path match; the query is kept apart and does not count.
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&path](const FleetRequest& request) { return request.path == path; });
  return out;
}

int FleetServer::count(const std::string& path) const { return static_cast<int>(requests(path).size()); }

int FleetServer::connections() const {
  std::lock_guard lock(mutex_);
  // Every connection ever accepted; it never goes down.
  return accepted_;
}

// True once no connection thread is left within `limit`.
bool FleetServer::waitClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return active_ == 0; });
}

bool FleetServer::waitFor(const std::string& path, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Rechecked at each notify, which serve sends after each recorded request.
  return changed_.wait_for(lock, limit, [&] {
    return std::count_if(requests_.begin(), requests_.end(),
                         [&path](const FleetRequest& request) { return request.path == path; }) >= n;
  });
}

// Body and filler bytes written for `path`, summed over all answers and updated while an answer is
// still being written.
std::uint64_t FleetServer::bytesSent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = sent_.find(path);
  return found == sent_.end() ? 0 : found->second;
}

// Only the recorded requests; scripts, responders and byte counts stay.
void FleetServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// A responder's reply replaces the scripted one for every request to the pair.
void FleetServer::respond(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[{method, path}] = std::move(responder);
}

// Called with `mutex_` held. The last reply of a script is never popped, so {503, 200} answers 503
// once and then 200 for good; a missing or empty script gives `default_`.
FleetReply FleetServer::next(const std::string& method, const std::string& path) {
  const auto found = scripts_.find({method, path});
  if (found == scripts_.end() || found->second.empty()) {
    return default_;
  }
  FleetReply reply = found->second.front();
  if (found->second.size() > 1) {
    found->second.pop_front();
  }
  return reply;
}

void FleetServer::acceptLoop() {
  while (true) {
    const int fd = acceptUntil(listenFd_, [this] {
      std::lock_guard lock(mutex_);
      return stopping_;
    });
    if (fd < 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the same lock as the insert, so the destructor's shutdown loop sees
    // every socket taken before stopping.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    // Counted before the thread starts, so the destructor's wait cannot miss it.
    ++active_;
    ++accepted_;
    std::thread([this, fd] {
      serve(fd);
      // Erased and closed under the lock, so the destructor never shuts down a socket number that
      // is already closed.
      std::lock_guard done(mutex_);
      open_.erase(fd);
      ::close(fd);
      --active_;
      changed_.notify_all();
    }).detach();
  }
}

void FleetServer::serve(int fd) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    // Clears this thread's OpenSSL error queue.
    ERR_clear_error();
    return;  // a client that refused the certificate ends here
  }
  // The SNI name; null when the client sent none, recorded as "".
  const char* serverName = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
  // Shared by the requests of one connection: bytes past one request stay for the next.
  std::string data;  // read from the connection, not yet taken by a request
  while (true) {
    FleetRequest request;
    request.serverName = serverName == nullptr ? "" : serverName;
    if (!readRequest(ssl.get(), data, request)) {
      return;
    }
    FleetReply reply;
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      // Picking the reply and recording the request under one lock keeps the record in the order
      // replies were chosen.
      reply = next(request.method, request.path);
      if (const auto found = responders_.find({request.method, request.path}); found != responders_.end()) {
        responder = found->second;
      }
      requests_.push_back(request);
    }
    // Wakes waitFor callers.
    changed_.notify_all();
    if (responder) {
      // Run outside the lock, so a responder may call this server's locking methods without
      // deadlock.
      reply = responder(request);
    }
    // The connection ends when writing fails, when the server does not keep connections alive, or
    // when the reply asks to close.
    if (!answer(ssl.get(), request, reply) || !keepAlive_ || reply.closeAfter) {
      return;
    }
  }
}

bool FleetServer::readRequest(SSL* ssl, std::string& data, FleetRequest& request) {
  // The head, then the body by its Content-Length.
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  // A head left over from the previous read is found without reading.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // Zero or less means the client closed, the 30 s read limit passed, or an error occurred.
    if (n <= 0 || data.size() > kMaxHead) {
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  // For "GET /v1/x?y=1 HTTP/1.1" the method is "GET" and the target "/v1/x?y=1".
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
    return false;
  }
  request.method = requestLine.substr(0, firstSpace);
  const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const auto question = target.find('?');
  // Without '?', npos keeps the whole target and the query is "".
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  std::size_t contentLength = 0;
  // Walks the header lines after the request line; a head of one line ends the loop at once.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last line has no CRLF, because the head stops before the blank line, so npos takes the
    // rest.
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      // Lines without a colon are skipped.
      continue;
    }
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    if (equalFold(request.headers.back().first, "Content-Length")) {
      // The last Content-Length wins; one that is not a number gives 0.
      contentLength = std::strtoull(request.headers.back().second.c_str(), nullptr, 10);
    }
  }
  if (contentLength > kMaxBody) {
    return false;
  }
  // Drops the head and its 4-byte blank line.
  data.erase(0, headEnd + 4);
  while (data.size() < contentLength) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything past the body stays in `data` for the next request.
  request.body = data.substr(0, contentLength);
  data.erase(0, contentLength);
  return true;
}

bool FleetServer::answer(SSL* ssl, const FleetRequest& request, const FleetReply& reply) {
  // A dropped reply ends the connection without any answer.
  if (reply.drop) {
    return false;
  }
  if (reply.hang || reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // A hang waits the full 120 s, a delay its own length.
    const auto wait = reply.hang ? std::chrono::duration_cast<std::chrono::milliseconds>(kLongest) : reply.delay;
    // A delay ends early only when the server stops; a hang always ends the connection afterwards.
    if (changed_.wait_for(lock, wait, [this] { return stopping_; }) || reply.hang) {
      return false;
    }
  }

  // A reply cut short is never kept alive.
  const bool keep = keepAlive_ && !reply.cutAfter;
  // Content-Length announces body plus filler even when the answer is cut: body 10, filler 100 and
  // cutAfter 50 announce 110 and send 50.
  const std::uint64_t total = reply.body.size() + reply.filler;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.contentType.empty()) {
    out += "Content-Type: " + reply.contentType + "\r\n";
  }
  // "Connection: close" is added when the connection will not be kept.
  out += "Content-Length: " + std::to_string(total) + (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  const std::uint64_t allowed = reply.cutAfter ? std::min<std::uint64_t>(*reply.cutAfter, total) : total;
  // Writes repeat until the whole piece is out; any failed write fails the answer.
  const auto write = [&](std::string_view piece) {
    while (!piece.empty()) {
      const int n = SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
      if (n <= 0) {
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!write(out)) {
    return false;
  }
  std::uint64_t written = 0;
  // Counted under the lock piece by piece, so bytesSent shows progress during a long answer.
  const auto count = [&](std::uint64_t n) {
    written += n;
    std::lock_guard lock(mutex_);
    sent_[request.path] += n;
  };
  // The body is capped at the allowed bytes.
  const std::string_view body = std::string_view(reply.body).substr(0, static_cast<std::size_t>(allowed));
  if (!write(body)) {
    return false;
  }
  count(body.size());
  const std::string filler(64 * 1024, 'x');
  // Filler of 'x' follows in 64 KiB pieces; in the example above 10 body bytes are counted and
  // then one 40-byte piece.
  while (written < allowed) {
    const auto piece = std::string_view(filler).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                               filler.size(), allowed - written)));
    if (!write(piece)) {
      return false;
    }
    count(piece.size());
  }
  // A cut answer ends without a TLS close, so the client sees the stream break.
  if (reply.cutAfter) {
    return false;
  }
  if (!keep || reply.closeAfter) {
    // Sends the TLS close before the connection thread closes the socket.
    SSL_shutdown(ssl);
    return false;
  }
  return true;
}

// ---- ScopedEnv ------------------------------------------------------------------------

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The earlier value is kept; when there was none, the destructor unsets the variable. A nullopt
  // `value` unsets it here.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
    old_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// ---- ConnectProxy -----------------------------------------------------------------------

ConnectProxy::ConnectProxy() {
  // SIGPIPE is ignored, and the relay's sends pass MSG_NOSIGNAL as well.
  std::signal(SIGPIPE, SIG_IGN);
  std::tie(listenFd_, port_) = listenLoopback(0);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown wakes relay threads blocked in recv or poll.
    for (const int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The accept loop sees `stopping_` within one 50 ms poll.
  acceptThread_.join();
  ::close(listenFd_);
  std::unique_lock lock(mutex_);
  // Waits, for at most 120 s, until every relay thread has finished.
  changed_.wait_for(lock, kLongest, [this] { return active_ == 0; });
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// One entry per CONNECT, in step with targets(); "" when there was no Proxy-Authorization header.
std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

void ConnectProxy::acceptLoop() {
  while (true) {
    const int fd = acceptUntil(listenFd_, [this] {
      std::lock_guard lock(mutex_);
      return stopping_;
    });
    if (fd < 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    open_.insert(fd);
    ++active_;
    // Detached; each relay thread closes its client socket and reports its end through `active_`
    // and `changed_`.
    std::thread([this, fd] {
      relay(fd);
      std::lock_guard done(mutex_);
      open_.erase(fd);
      ::close(fd);
      --active_;
      changed_.notify_all();
    }).detach();
  }
}

void ConnectProxy::relay(int client) {
  std::string data;
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  // Reads the head as readRequest does, over the plain socket.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0 || data.size() > kMaxHead) {
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  // Bytes sent right after the head are forwarded upstream once the tunnel is open.
  std::string rest = data.substr(headEnd + 4);
  const auto lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  std::string authorization;
  // Walks the header lines; the last Proxy-Authorization wins.
  for (std::size_t start = lineEnd; start != std::string::npos && start < head.size();) {
    start += 2;
    const auto end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(line.substr(0, colon), "Proxy-Authorization")) {
      authorization = trim(line.substr(colon + 1));
    }
    start = end;
  }
  const auto send = [client](std::string_view text) { return ::send(client, text.data(), text.size(), MSG_NOSIGNAL); };
  // Other methods get 405 and are not recorded.
  if (!requestLine.starts_with("CONNECT ")) {
    send("HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string target = requestLine.substr(8, requestLine.find(' ', 8) - 8);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the host check, so refused targets show up too.
    targets_.push_back(target);
    authorizations_.push_back(authorization);
  }
  // Loopback targets only.
  const auto colon = target.rfind(':');
  // The host is everything before the last colon; without a colon it is the whole target and the
  // port is 0.
  const std::string host = target.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  if (host != "127.0.0.1" && host != "localhost") {
    send("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
    return;
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A port nothing listens on gets 502.
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) {
      ::close(upstream);
    }
    send("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    return;
  }
  // From here on bytes pass raw both ways.
  send("HTTP/1.1 200 Connection established\r\n\r\n");
  if (!rest.empty()) {
    ::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
  }
  // A tunnel lasts at most 120 s.
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Polls in 50 ms rounds, so `stopping_` is seen in time.
    if (::poll(fds, 2, 50) <= 0) {
      continue;
    }
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read too, so the recv below reports the close.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // A closed side, a read error or a short send ends the tunnel.
      if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        closed = true;
      }
    }
    if (closed) {
      break;
    }
  }
  ::close(upstream);
}

}  // namespace bw::testing
