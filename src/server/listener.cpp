#include "server/listener.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "applog/applog.h"
#include "beast/beast.h"
#include "core/files.h"
#include "core/text.h"
#include "server/workers.h"

namespace bw::server {
namespace {

namespace asio = beast::asio;
namespace http = beast::http;
using beast::tcp;
using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Parser = http::request_parser<http::string_body>;
using SteadyClock = std::chrono::steady_clock;

// TLS 1.2 or later with forward-secret AEAD suites only, and the one
// certificate of the service. Buffers of idle connections go back to the
// heap.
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
  SSL_CTX_set_mode(&ctx, SSL_MODE_RELEASE_BUFFERS);
  // A record in one read, not its header and then its body.
  SSL_CTX_set_read_ahead(&ctx, 1);
  // No server-side session cache: every session would stay in memory long
  // after its connection. Clients resume with tickets, which the server
  // does not keep.
  SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(&ctx, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  return ok;
}

// Open files up to the hard limit: every connection is one.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The target split into the router's decoded path and query.
void setTarget(Request& request, std::string_view target) {
  const auto question = target.find('?');
  request.path = decodeUrl(target.substr(0, question), false);
  if (question != std::string_view::npos) {
    request.query = parseQuery(target.substr(question + 1));
  }
}

// The request line and header fields the parser has read so far.
Request headOf(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  setTarget(request, message.target());
  for (const auto& field : message) {
    request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// The status a refused request gets for a parser's error.
int refusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) {
    return 413;
  }
  return 400;
}

// An answer as it goes on the wire. The router leaves "Content-Type" unset
// for an empty answer (a pre-flight); a body without a type is plain text.
template <class Body>
void fillHead(http::response<Body>& out, const Response& in, unsigned version, bool keepAlive) {
  out.version(version);
  out.result(static_cast<unsigned>(in.status));
  std::string contentType;
  for (const auto& [name, value] : in.headers) {
    if (sameHeaderName(name, "Content-Type")) {
      contentType = value;
    } else {
      out.set(name, value);
    }
  }
  if (!in.body.empty() || !contentType.empty()) {
    out.set(http::field::content_type, contentType.empty() ? "text/plain" : contentType);
  }
  out.keep_alive(keepAlive);
}

// A request the parser took that the service still refuses: 414 for a long
// target, 400 for a header line over the line limit or an HTTP version other
// than 1.0 and 1.1; 0 when it is acceptable.
int headRefusal(const http::request<http::string_body>& message, const ListenerLimits& limits) {
  if (message.target().size() > limits.maxTargetBytes) {
    return 414;
  }
  if (message.version() != 10 && message.version() != 11) {
    return 400;
  }
  for (const auto& field : message) {
    if (field.name_string().size() + field.value().size() + 2 > limits.maxLineBytes) {
      return 400;
    }
  }
  return 0;
}

}  // namespace

std::string decodeUrl(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 'u' && i + 5 < text.size()) {
        unsigned code = 0;
        bool ok = true;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          const int digit = hexDigit(text[k]);
          ok = ok && digit >= 0;
          code = code * 16 + static_cast<unsigned>(std::max(digit, 0));
        }
        if (ok) {
          appendUtf8(out, code);
          i += 5;
          continue;
        }
      } else if (i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
        out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
        i += 2;
        continue;
      }
      out += c;
    } else if (plusIsBlank && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The non-empty pieces of `text` between `mark`s, blanks and tabs trimmed.
template <class Fn>
void eachPiece(std::string_view text, char mark, Fn&& fn) {
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(mark, begin);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view piece = text.substr(begin, end - begin);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
      piece.remove_suffix(1);
    }
    if (!piece.empty()) {
      fn(piece);
    }
    begin = end + 1;
  }
}

}  // namespace

std::multimap<std::string, std::string> parseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  std::vector<std::string_view> seen;
  eachPiece(query, '&', [&](std::string_view pair) {
    // A pair given twice counts once.
    if (std::find(seen.begin(), seen.end(), pair) != seen.end()) {
      return;
    }
    seen.push_back(pair);
    std::string_view key;
    std::string_view value;
    eachPiece(pair, '=', [&](std::string_view part) { (key.empty() ? key : value) = part; });
    if (!key.empty()) {
      out.emplace(decodeUrl(key, true), decodeUrl(value, true));
    }
  });
  return out;
}

ParsedRequest parseRequest(std::string_view bytes, const ListenerLimits& limits) {
  ParsedRequest out;
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeadBytes, UINT32_MAX)));
  parser.body_limit(limits.maxBodyBytes);
  parser.eager(true);
  boost::system::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) {
      break;
    }
    bytes.remove_prefix(used);
    if (used == 0) {
      break;
    }
  }
  if (ec) {
    out.refusal = refusalFor(ec);
    if (parser.is_header_done() || ec == http::error::body_limit) {
      out.partial = headOf(parser.get());
    }
    return out;
  }
  if (parser.is_header_done()) {
    if (const int refusal = headRefusal(parser.get(), limits); refusal != 0) {
      out.refusal = refusal;
      out.partial = headOf(parser.get());
      return out;
    }
  }
  if (!parser.is_done()) {
    return out;
  }
  Request request = headOf(parser.get());
  request.body = std::move(parser.get().body());
  out.keepAlive = parser.get().keep_alive();
  out.request = std::move(request);
  return out;
}

namespace {

// TLS straight over the socket: OpenSSL reads and writes the descriptor
// itself, and the loop only waits for it to become ready. An idle
// connection then holds no buffers (OpenSSL releases its own), and a request
// costs one read and one write. Operations never complete inside the call
// that starts them.
class TlsSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsSocket(tcp::socket socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (ssl_ != nullptr) {
      SSL_set_fd(ssl_, socket_.native_handle());
      SSL_set_accept_state(ssl_);
    }
  }
  ~TlsSocket() { SSL_free(ssl_); }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  // Decrypted or received bytes wait inside the TLS layer.
  [[nodiscard]] bool pending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    auto step = [](SSL* ssl, std::size_t& done) {
      done = 0;
      return SSL_do_handshake(ssl) == 1;
    };
    return asio::async_compose<Handler, void(boost::system::error_code)>(Op<decltype(step), false>(this, step),
                                                                          handler, socket_);
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    auto step = [buffers](SSL* ssl, std::size_t& done) {
             const auto first = asio::buffer_sequence_begin(buffers);
             if (first == asio::buffer_sequence_end(buffers) || asio::buffer_size(buffers) == 0) {
               done = 0;
               return true;
             }
             // The first non-empty buffer.
             auto it = first;
             while (asio::mutable_buffer(*it).size() == 0) {
               ++it;
             }
             const asio::mutable_buffer target(*it);
             return SSL_read_ex(ssl, target.data(), std::min<std::size_t>(target.size(), INT_MAX), &done) == 1;
           };
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        Op<decltype(step), true>(this, step), handler, socket_);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    auto step = [buffers](SSL* ssl, std::size_t& done) {
             // Up to one record gathered, so that a head and a small body go
             // out in one record and one write.
             std::array<unsigned char, 16384> gathered;
             const std::size_t size = asio::buffer_copy(asio::buffer(gathered), buffers);
             if (size == 0) {
               done = 0;
               return true;
             }
             return SSL_write_ex(ssl, gathered.data(), size, &done) == 1;
           };
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        Op<decltype(step), true>(this, step), handler, socket_);
  }

  // Sends the close alert if the socket takes it at once.
  void endTls() {
    if (ssl_ != nullptr && !ended_ && socket_.is_open() && SSL_is_init_finished(ssl_) == 1) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    ended_ = true;
  }

  // Ends the TLS session, then closes the socket.
  void close() {
    endTls();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // One TLS call repeated until it is done, waiting for the socket in
  // between.
  template <class Step, bool kCounts>
  struct Op {
    Op(TlsSocket* socket, Step stepIn) : tls(socket), step(std::move(stepIn)) {}

    TlsSocket* tls;
    Step step;
    bool started = false;
    std::optional<std::pair<boost::system::error_code, std::size_t>> result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (result) {
        finish(self, result->first, result->second);
        return;
      }
      const bool first = !started;
      started = true;
      if (ec) {
        finish(self, ec, 0);
        return;
      }
      if (tls->ssl_ == nullptr || !tls->socket_.is_open()) {
        return later(self, first, asio::error::bad_descriptor, 0);
      }
      std::size_t done = 0;
      ERR_clear_error();
      if (step(tls->ssl_, done)) {
        return later(self, first, {}, done);
      }
      const int reason = SSL_get_error(tls->ssl_, 0);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        tls->socket_.async_wait(reason == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                std::move(self));
        return;
      }
      boost::system::error_code error;
      if (reason == SSL_ERROR_ZERO_RETURN) {
        error = asio::error::eof;
      } else if (reason == SSL_ERROR_SYSCALL) {
        const int err = errno;
        error = err != 0 ? boost::system::error_code(err, boost::system::system_category())
                         : boost::system::error_code(asio::ssl::error::stream_truncated);
      } else {
        error = boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      }
      later(self, first, error, 0);
    }

    // Completes now, or from the loop when still inside the starting call.
    template <class Self>
    void later(Self& self, bool first, boost::system::error_code ec, std::size_t done) {
      if (!first) {
        finish(self, ec, done);
        return;
      }
      result.emplace(ec, done);
      asio::post(tls->socket_.get_executor(), std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t done) {
      if constexpr (kCounts) {
        self.complete(ec, done);
      } else {
        self.complete(ec);
      }
    }
  };

  tcp::socket socket_;
  SSL* ssl_;
  bool ended_ = false;
};

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  class Connection;

  Impl(ListenerHandlers handlersIn, ListenerLimits limitsIn)
      : handlers(std::move(handlersIn)),
        limits(limitsIn),
        pool(Workers::Limits{.resident = 2, .most = 8, .linger = std::chrono::seconds(10)}),
        slow(Workers::Limits{.resident = 0, .most = 2, .linger = std::chrono::seconds(10)}) {}

  void accept();
  // Closes the connection that has waited longest for a request; false when
  // none waits.
  bool closeOldestIdle();
  void beginShutdown(SteadyClock::time_point deadline);
  void closeAll();
  void maybeFinished();
  // Closes the connections whose current step has run out of time, once a
  // second while any connection is open.
  void sweep();

  const ListenerHandlers handlers;
  const ListenerLimits limits;
  // Loop thread only, except `open`.
  std::list<Connection*> all;
  std::list<Connection*> idle;  // oldest first
  std::atomic<std::size_t> open{0};
  bool stopping = false;
  bool sweeping = false;
  // The most connections open at once since none was.
  std::size_t peak = 0;
  static constexpr std::size_t kTrimAfter = 64;
  // Where lingering connections drop what they still receive.
  std::array<char, 16384> dropped{};
  std::once_flag shutdownOnce;
  Workers pool;
  Workers slow;
  // The event loop and what lives on it; declared last, so that connections
  // still owned by its handlers go before the lists they leave.
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::steady_timer ticker{ioc};
  asio::steady_timer deadline{ioc};
};

class Listener::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket), owner.tls.native_handle()) {
    owner_.all.push_front(this);
    self_ = owner_.all.begin();
  }
  ~Connection() {
    leaveIdle();
    owner_.all.erase(self_);
    owner_.open.fetch_sub(1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    limit(owner_.limits.handshake);
    stream_.async_handshake([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) {
        self->close();
        return;
      }
      self->awaitRequest();
    });
  }

  // Closes a connection that waits for a request or is still being read;
  // one whose answer is being made or written finishes first.
  void closeIfWaiting() {
    if (!busy_) {
      close();
    }
  }

  void close() {
    leaveIdle();
    deadline_ = SteadyClock::time_point::max();
    stream_.close();
  }

  // Past its current step's time limit.
  [[nodiscard]] bool expired(SteadyClock::time_point now) const { return now >= deadline_; }

 private:
  void limit(std::chrono::milliseconds step) { deadline_ = SteadyClock::now() + step; }

  void enterIdle() {
    owner_.idle.push_back(this);
    idleAt_ = std::prev(owner_.idle.end());
    inIdle_ = true;
  }
  void leaveIdle() {
    if (inIdle_) {
      owner_.idle.erase(idleAt_);
      inIdle_ = false;
    }
  }

  // Waits for the next request without holding a buffer: the socket's
  // readiness, unless bytes of it are already here.
  void awaitRequest() {
    if (owner_.stopping) {
      close();
      return;
    }
    if (buffer_.size() > 0 || stream_.pending()) {
      readHead();
      return;
    }
    buffer_.shrink_to_fit();
    enterIdle();
    limit(owner_.limits.idle);
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->leaveIdle();
      if (ec) {
        self->close();
        return;
      }
      self->readHead();
    });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(owner_.limits.maxHeadBytes, UINT32_MAX)));
    parser_->body_limit(owner_.limits.maxBodyBytes);
    limit(owner_.limits.head);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->onHead(ec);
                            });
  }

  void onHead(const boost::system::error_code& ec) {
    if (ec) {
      failRead(ec);
      return;
    }
    const auto& message = parser_->get();
    if (const int refusal = headRefusal(message, owner_.limits); refusal != 0) {
      refuse(headOf(message), refusal);
      return;
    }
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (boost::beast::iequals(message[http::field::expect], "100-continue") && buffer_.size() == 0) {
      busy_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      limit(owner_.limits.write);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                          self->busy_ = false;
                          if (error) {
                            self->close();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (owner_.stopping) {
      close();
      return;
    }
    limit(owner_.limits.body);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       if (ec) {
                         self->failRead(ec);
                         return;
                       }
                       self->dispatch();
                     });
  }

  // A read that ended without a request: the client left, a time limit
  // passed or the connection failed (it just closes), or the request cannot
  // be read (it is answered, then the connection closes).
  void failRead(const boost::system::error_code& ec) {
    const bool unreadable = ec.category() == http::make_error_code(http::error::need_more).category() &&
                            ec != http::error::end_of_stream &&
                            ec != http::error::partial_message;
    if (!unreadable || owner_.stopping) {
      close();
      return;
    }
    // A declared length over the limit ends the head early, but every field
    // of it has been read.
    const bool headRead = parser_ && (parser_->is_header_done() || ec == http::error::body_limit);
    refuse(headRead ? headOf(parser_->get()) : Request{}, refusalFor(ec));
  }

  void refuse(const Request& request, int status) {
    Response response;
    try {
      response = owner_.handlers.refuse(request, status);
    } catch (const std::exception&) {
      response = Response{};
      response.status = status;
    }
    const unsigned version = parser_ && parser_->get().version() == 10 ? 10 : 11;
    parser_.reset();
    buffer_.clear();
    linger_ = true;
    write(std::move(response), request.method == "HEAD", version, false);
  }

  void dispatch() {
    Request request = headOf(parser_->get());
    request.body = std::move(parser_->get().body());
    const bool keepAlive =
        parser_->get().keep_alive() && served_ + 1 < owner_.limits.keepAliveRequests && !owner_.stopping;
    const unsigned version = parser_->get().version();
    parser_.reset();
    const bool head = request.method == "HEAD";
    Lane lane = Lane::pool;
    try {
      lane = owner_.handlers.lane(request);
    } catch (const std::exception&) {
      lane = Lane::pool;
    }
    busy_ = true;
    deadline_ = SteadyClock::time_point::max();  // the answer is not the client's time
    if (lane == Lane::loop) {
      write(answer(request), head, version, keepAlive);
      return;
    }
    auto job = [self = shared_from_this(), request = std::move(request), head, version, keepAlive]() mutable {
      Response response = self->answer(request);
      Impl& owner = self->owner_;
      asio::post(owner.ioc, [self = std::move(self), response = std::move(response), head, version,
                             keepAlive]() mutable { self->write(std::move(response), head, version, keepAlive); });
    };
    (lane == Lane::slow ? owner_.slow : owner_.pool).enqueue(std::move(job));
  }

  Response answer(const Request& request) {
    try {
      return owner_.handlers.answer(request);
    } catch (const std::exception& e) {
      applog::error("server: request {} {} failed: {}", request.method, request.path, e.what());
      Response response;
      writeError(response, 500, "internal_error");
      return response;
    }
  }

  void write(Response response, bool head, unsigned version, bool keepAlive) {
    busy_ = true;
    keepAlive = keepAlive && !owner_.stopping;
    limit(owner_.limits.write);
    auto done = [self = shared_from_this(), keepAlive](const boost::system::error_code& ec, std::size_t) {
      self->finish(ec, keepAlive);
    };
    if (head) {
      auto& out = headAnswer_.emplace();
      fillHead(out, response, version, keepAlive);
      out.content_length(response.body.size());
      http::async_write(stream_, out, std::move(done));
      return;
    }
    auto& out = answer_.emplace();
    fillHead(out, response, version, keepAlive);
    out.body() = std::move(response.body);
    out.prepare_payload();
    http::async_write(stream_, out, std::move(done));
  }

  void finish(const boost::system::error_code& ec, bool keepAlive) {
    answer_.reset();
    headAnswer_.reset();
    busy_ = false;
    ++served_;
    if (!ec && linger_) {
      linger();
      return;
    }
    if (ec || !keepAlive) {
      close();
      return;
    }
    awaitRequest();
  }

  // After a refusal the client may still be sending the request's body: what
  // it sends is read and dropped for a while, so that it gets to read the
  // answer instead of a reset connection.
  void linger() {
    stream_.endTls();
    limit(kLingerTime);
    lingerLeft_ = kLingerBytes;
    discard();
  }

  void discard() {
    stream_.socket().async_read_some(asio::buffer(owner_.dropped),
                                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec || n >= self->lingerLeft_) {
                                         self->close();
                                         return;
                                       }
                                       self->lingerLeft_ -= n;
                                       self->discard();
                                     });
  }

  static constexpr std::chrono::milliseconds kLingerTime{5000};
  static constexpr std::size_t kLingerBytes = 8 << 20;

  Impl& owner_;
  TlsSocket stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<http::response<http::string_body>> answer_;
  std::optional<http::response<http::empty_body>> headAnswer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::size_t served_ = 0;
  std::size_t lingerLeft_ = 0;
  bool linger_ = false;
  bool busy_ = false;
  std::list<Connection*>::iterator self_;
  std::list<Connection*>::iterator idleAt_;
  bool inIdle_ = false;
};

void Listener::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) {
      return;
    }
    if (ec) {
      // Out of descriptors: make room and try again shortly, without
      // spinning on the pending connection.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        self->closeOldestIdle();
        self->retry.expires_after(std::chrono::milliseconds(50));
        self->retry.async_wait([self](const boost::system::error_code& error) {
          if (!error) {
            self->accept();
          }
        });
        return;
      }
      self->accept();
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const std::size_t now = self->open.fetch_add(1) + 1;
    self->peak = std::max(self->peak, now);
    if (now > self->limits.maxConnections) {
      self->closeOldestIdle();
    }
    std::make_shared<Connection>(*self, std::move(socket))->start();
    if (!self->sweeping) {
      self->sweeping = true;
      self->sweep();
    }
    self->accept();
  });
}

bool Listener::Impl::closeOldestIdle() {
  if (idle.empty()) {
    return false;
  }
  idle.front()->close();
  return true;
}

void Listener::Impl::sweep() {
  const auto now = SteadyClock::now();
  for (auto it = all.begin(); it != all.end();) {
    Connection* connection = *it++;
    if (connection->expired(now)) {
      connection->close();
    }
  }
  if (all.empty()) {
    sweeping = false;
    // The memory of many closed connections goes back to the system once
    // the last one has gone.
    if (peak >= kTrimAfter) {
      ::malloc_trim(0);
    }
    peak = 0;
    return;
  }
  ticker.expires_after(std::chrono::seconds(1));
  ticker.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      self->sweeping = false;
      return;
    }
    self->sweep();
  });
}

void Listener::Impl::closeAll() {
  // Closing only cancels; the handlers that own the connections end them.
  for (Connection* connection : all) {
    connection->close();
  }
}

void Listener::Impl::beginShutdown(SteadyClock::time_point when) {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  ticker.cancel();
  for (auto it = all.begin(); it != all.end();) {
    Connection* connection = *it++;  // closing may not remove it at once
    connection->closeIfWaiting();
  }
  deadline.expires_at(when);
  deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) {
      self->closeAll();
      self->ioc.stop();
    }
  });
  maybeFinished();
}

void Listener::Impl::maybeFinished() {
  if (!stopping) {
    return;
  }
  if (open.load() == 0) {
    deadline.cancel();
    ioc.stop();
    return;
  }
  // Checked again shortly, until every connection has ended.
  retry.expires_after(std::chrono::milliseconds(20));
  retry.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) {
      self->maybeFinished();
    }
  });
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::Bind(std::string_view address, int port, const cert::ServerCert& tls,
                                                 ListenerHandlers handlers, ListenerLimits limits) {
  auto impl = std::make_shared<Impl>(std::move(handlers), limits);
  if (!setupTls(*impl->tls.native_handle(), tls)) {
    return fail("tls: cannot use the server certificate");
  }
  raiseFileLimit();
  // A client that leaves mid-answer is a failed write, not the end of the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto failure = [&](const boost::system::error_code& ec, std::string_view step) {
    return fail(fmt::format("listen tcp {}:{}: {}: {}", address, port, step, errnoText(ec.value())));
  };
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) {
    return fail(fmt::format("listen tcp {}:{}: invalid address", address, port));
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    return failure(ec, "socket");
  }
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) {
    return failure(ec, "bind");
  }
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return failure(ec, "listen");
  }
  return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

int Listener::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::size_t Listener::connections() const { return impl_->open.load(); }

void Listener::serve() {
  impl_->accept();
  while (true) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      applog::error("server: event loop: {}", e.what());
    }
  }
  impl_->pool.shutdown();
  impl_->slow.shutdown();
  // Everything closed, the handlers still queued end (and let go of the
  // connections) in one last run.
  Impl& impl = *impl_;
  impl.stopping = true;
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  impl.retry.cancel();
  impl.ticker.cancel();
  impl.deadline.cancel();
  impl.closeAll();
  impl.ioc.restart();
  try {
    impl.ioc.run();
  } catch (const std::exception& e) {
    applog::error("server: event loop: {}", e.what());
  }
}

void Listener::post(std::function<void()> work) { asio::post(impl_->ioc, std::move(work)); }

void Listener::shutdown(SteadyClock::time_point deadline) {
  std::call_once(impl_->shutdownOnce, [&] {
    asio::post(impl_->ioc, [impl = impl_, deadline] { impl->beginShutdown(deadline); });
  });
}

}  // namespace bw::server
