#pragma once
// The agent's HTTPS client: one request with a whole-request time limit, a
// cap on the response body, redirects followed (at most 10, never from https
// to http), TLS 1.2 at least, the system trust store (or one given CA file)
// and cancellation through a run context. A redirect to another host carries
// no Authorization or Cookie header; 303, and 301/302 after a POST, go on as
// GET without body. Errors read `Get "https://host/path": cause`.
//
// A request opens its own connection and closes it at the end, unless it
// goes through a Session, which keeps one connection per origin open for
// the next request of the same pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace bw::https {

class Session;

struct Options {
  // Limit for the whole exchange: connecting, sending, every redirect and the
  // whole body.
  std::chrono::milliseconds timeout{20000};
  // Largest accepted body in bytes (0: no limit); a longer one fails the
  // request.
  std::uint64_t maxBody = 1 << 20;
  // Cut a longer body at maxBody instead: reading stops there and the answer
  // counts as complete.
  bool cut = false;
  // Trust this CA file instead of the system's trust store.
  std::string caFile;
  // Go through the proxy that the environment names for the address, unless
  // NO_PROXY lists its host; see proxyFor.
  bool environmentProxy = false;
  // The URL's path and query are already escaped and go out as given
  // (otherwise "+" and other characters are escaped once more).
  bool escapedUrl = false;
  // Ends the request early when cancelled.
  const Context* cancel = nullptr;
  // Send over the session's kept-alive connection to the origin, and leave
  // the connection open afterwards (null: a connection of its own).
  Session* session = nullptr;
  // The request may be sent twice: its effect does not double (a POST whose
  // body the peer recognises when it comes again). GET and HEAD always may.
  // Only such a request is sent again, once, on a new connection when a
  // kept-alive connection fails before any answer came back on it.
  bool repeatable = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// Sends `method` to `url` ("https://host[:port]/path?query") and reads the
// whole answer. Any status is a reply; transport failures, the time limit,
// cancellation and an oversized body are errors.
Result<Reply> send(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options);

// GET that hands the body to `sink` piece by piece instead of keeping it;
// `sink` sees only the body of a 200 answer (the body of any other status is
// not read) and returns false to end the request with an error. Returns the
// final status.
Result<int> download(std::string_view url, const std::function<bool(std::string_view)>& sink,
                     const Options& options);

// Receives the final answer's status, first with an empty piece when the
// head has arrived, then with each piece of the body; returns false to stop
// reading, which ends the exchange normally (the rest of the body is left
// unread).
using StreamSink = std::function<bool(int status, std::string_view piece)>;

// Like send, but the body goes to `sink` instead of memory; `maxBody` and
// `cut` do not apply (the sink decides). Returns the final status; a
// transport failure after the head arrived is still an error (the sink has
// seen the status).
Result<int> stream(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options, const StreamSink& sink);

// The kept-alive connections of one pass of requests: at most one per
// origin (and proxy and trust anchors), each reused by the next request
// that goes there. Before reuse, a connection the peer has closed or begun
// to close in the meantime is dropped and a new one opened. A connection
// stays open only after an answer read to its end that did not ask to
// close it. Destroying the session closes them all. One request at a time
// goes through a session; requests from several threads take turns.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Connections opened so far (new ones, not reuses).
  [[nodiscard]] int connectionsOpened() const;

  struct State;  // the client's own

 private:
  friend struct SessionAccess;
  std::unique_ptr<State> state_;
};

// A proxy as the environment names it.
struct Proxy {
  std::string host;
  int port = 0;
  std::string user;      // empty: no credentials
  std::string password;
};

// The proxy for a request to `host` over `scheme` ("https" or "http"), read
// the way curl reads it: https_proxy / HTTPS_PROXY (only http_proxy for
// "http"), "[http://][user:password@]host[:port]" with port 1080 when
// none is given; nothing when the variable is unset or empty, or NO_PROXY /
// no_proxy lists the host ("*" for every host, a name that also covers its
// sub-domains with or without a leading ".", an IP address or a CIDR range;
// separated by commas or blanks). `env` looks a variable up (empty: unset).
// A proxy spelled with another scheme than http is an error.
Result<std::optional<Proxy>> proxyFor(std::string_view scheme, std::string_view host,
                                      const std::function<std::string(const char*)>& env);

}  // namespace bw::https
