#pragma once
// GET requests to the release server over the agent's HTTPS client: the
// system trust store (or a given CA file), a whole-request time limit,
// redirects followed and never from https to http, the body cut at a limit,
// and cancellation through the caller's context.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace bw::updater::http {

struct Request {
  std::string url;
  std::chrono::milliseconds timeout{0};
  std::string caFile;    // empty: the system trust store
  std::uint64_t limit = 0;  // bytes of the body handed on at most; the rest is dropped
};

// Receives the body of a 200 answer. `open` runs once before the first byte,
// also for an empty body; an error from either ends the transfer with it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bw::Result<void> open() { return {}; }
  virtual bw::Result<void> write(std::string_view bytes) = 0;
};

// Sends the request and hands a 200 body to `sink`. The result is the final
// status; the body of any other status is not read. Transport failures,
// time-outs and cancellation are errors ("Get \"<url>\": ...").
bw::Result<long> get(const Context& ctx, const Request& request, Sink& sink);

struct Response {
  long status = 0;
  std::string body;  // empty unless status is 200
};

// `get` into memory.
bw::Result<Response> getText(const Context& ctx, const Request& request);

}  // namespace bw::updater::http
