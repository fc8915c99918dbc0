#pragma once
// The local API's listener: TLS over TCP on one event loop thread. Accepting,
// the handshake, reading requests and writing answers never block; answers
// that may take a while (machine scans, the store, the self-update check) are
// made on small worker pools and written back by the loop. Every step of a
// connection has a time limit, and past the connection cap the oldest idle
// kept-alive connection makes room for a new client.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cert/cert.h"
#include "core/error.h"
#include "server/http.h"

namespace bw::server {

// What one connection may take. The defaults are the service's.
struct ListenerLimits {
  // From accept to the end of the TLS handshake.
  std::chrono::milliseconds handshake{10'000};
  // From a request's first byte to the end of its head.
  std::chrono::milliseconds head{10'000};
  // Reading a whole body.
  std::chrono::milliseconds body{30'000};
  // Waiting for the next request on an open connection.
  std::chrono::milliseconds idle{15'000};
  // Writing one answer.
  std::chrono::milliseconds write{30'000};
  // The request line and the header lines together.
  std::size_t maxHeadBytes = 64 * 1024;
  // The request line's target, and each header line.
  std::size_t maxTargetBytes = 8192;
  std::size_t maxLineBytes = 8192;
  std::size_t maxBodyBytes = 1 << 20;
  // Open connections before idle ones are closed for new clients.
  std::size_t maxConnections = 4096;
  // Requests one connection may carry before it is closed.
  std::size_t keepAliveRequests = 1000;
};

// Where a request is answered: on the loop itself (cheap answers), on the
// worker pool, or on the pool of its own that a slow request gets so that it
// never holds up the others.
enum class Lane { loop, pool, slow };

struct ListenerHandlers {
  // The answer to a request.
  std::function<Response(const Request&)> answer;
  // The answer to a request refused before it could be answered (a body over
  // the limit, a malformed head), with what was read of it.
  std::function<Response(const Request&, int status)> refuse;
  // Where a request is answered.
  std::function<Lane(const Request&)> lane;
};

class Listener {
 public:
  // Binds `address`:`port` (0: any free port) with the service's certificate.
  // Errors read "listen tcp ADDRESS:PORT: bind: cause" or "tls: cause".
  static Result<std::shared_ptr<Listener>> Bind(std::string_view address, int port, const cert::ServerCert& tls,
                                                ListenerHandlers handlers, ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] int port() const;
  // Serves on the calling thread until a shutdown has finished, then waits
  // for the answers still being made.
  void serve();
  // From any thread: stop accepting, close connections that wait for a
  // request, let answers in progress be written; at `deadline` the remaining
  // connections are closed and `serve` stops serving.
  void shutdown(std::chrono::steady_clock::time_point deadline);
  // Connections now open.
  [[nodiscard]] std::size_t connections() const;
  // From any thread: runs `work` on the event loop after what is queued
  // there already (never, once the loop has stopped).
  void post(std::function<void()> work);

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// One request read from the bytes of a connection, as the listener reads it.
struct ParsedRequest {
  // Set when a whole request was read.
  std::optional<Request> request;
  // Otherwise the status of the refusal (400, 413, 414), or 0 when the
  // bytes end before the request does. `partial` holds what was read of the
  // head, for the refusal's headers.
  int refusal = 0;
  Request partial;
  bool keepAlive = false;
};
ParsedRequest parseRequest(std::string_view bytes, const ListenerLimits& limits = {});

// A request target's path or query part with its %XX escapes decoded (and,
// for queries, "+" read as a blank).
std::string decodeUrl(std::string_view text, bool plusIsBlank);
// The query part of a target ("a=1&b=2") as keys and values.
std::multimap<std::string, std::string> parseQuery(std::string_view query);

}  // namespace bw::server
