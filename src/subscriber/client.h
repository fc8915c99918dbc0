#pragma once
// The fleet link's HTTPS clients: JSON posted to the fleet API, answers read
// with a size limit, errors in the fleet link's own words.
//
// Every call goes through the agent's HTTPS client (https/https.h): the
// whole exchange (connecting, TLS, sending, reading) has one time limit; the
// fleet's certificate is checked against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its host name;
// nothing is pinned and nothing can be switched off. HTTPS_PROXY and
// NO_PROXY are honoured as curl does. A call ends early with
// "context canceled" once its context is cancelled.
//
// A call made with a session (https::Session, one per pass: a check-in, a
// drain step, a directive pass) goes over the session's kept-alive
// connection to the fleet; without one it opens a connection of its own. A
// call goes out a second time only when a kept-alive connection turns out
// to be closed before any answer came: a GET, and a post marked repeatable
// (an event batch, which the fleet recognises by its event ids).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "https/https.h"

namespace bw::subscriber {

// Time limit of the shared fleet client.
inline constexpr std::chrono::milliseconds kFleetTimeout{8000};
// Time limit of the client that sends the stop event while the agent exits.
inline constexpr std::chrono::milliseconds kStopEventTimeout{1500};
// Largest answer body taken from the fleet (4 MiB). A larger answer to a call
// that wants it is refused without being kept; a call that discards the
// answer stops reading there and still counts the status.
inline constexpr std::uint64_t kMaxReplyBytes = 4 << 20;
// Most bytes of an error answer's body quoted in "HTTP %d: %s".
inline constexpr std::size_t kErrorBodyBytes = 2048;

// A request body: a JSON object whose keys are written in ascending byte
// order; each value is written as built (records keep their field order).
using Body = std::map<std::string, json::Record>;
// The body as the JSON writer sees it.
json::Record bodyRecord(const Body& body);

// Takes the first JSON value of a successful answer's body.
using ReplyDecoder = std::function<Result<void>(const json::Map& value)>;

// A GET answer: the status, and below 300 the body.
struct Answer {
  int status = 0;
  std::string body;
};

// How one call goes out: over a session's connections or a connection of
// its own, and whether the post may be sent twice.
struct Call {
  https::Session* session = nullptr;
  bool repeatable = false;
};

// A client with its own time limit. It keeps no connection or state of its
// own between calls (a session keeps the connections of a pass), so one
// instance serves any number of threads at once.
class FleetClient {
 public:
  explicit FleetClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  // POSTs `body` as JSON ("Content-Type: application/json"). A transport
  // failure is returned as the HTTPS client words it. Status 300 or above:
  // "HTTP <status>: <at most 2048 bytes of the body>". Below 300: with
  // `decode`, the first JSON value of the body is parsed and handed to it
  // (an empty body is an error); without, the body is read and dropped.
  Result<void> postJSON(const Context& ctx, std::string_view url, const Body& body,
                        const ReplyDecoder& decode = {}, const Call& call = {}) const;

  // GETs `url`. Below 300 the body comes back (larger than kMaxReplyBytes:
  // an error); from 300 on only the status, the body is not read.
  Result<Answer> get(const Context& ctx, std::string_view url, https::Session* session = nullptr) const;

 private:
  std::chrono::milliseconds timeout_;
};

// The one fleet client of the process (8 s).
const FleetClient& fleetClient();
// The one stop-event client of the process (1.5 s).
const FleetClient& stopEventClient();

// postJSON through the shared fleet client.
Result<void> postJSON(const Context& ctx, std::string_view url, const Body& body, const ReplyDecoder& decode = {},
                      const Call& call = {});

}  // namespace bw::subscriber
