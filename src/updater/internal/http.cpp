/*
 * Connects https::download to the Sink interface. Body chunks arrive in a callback that opens the
 * sink on the first chunk and then forwards each write. An error from the sink takes precedence
 * over the client's result. getText collects the body in a string.
 */
#include "updater/internal/http.h"

#include <optional>

#include "https/https.h"

namespace bw::updater::http {

bw::Result<long> get(const Context& ctx, const Request& request, Sink& sink) {
  const https::Options options{
      .timeout = request.timeout, .maxBody = request.limit, .cut = true, .caFile = request.caFile, .cancel = &ctx};
  bool opened = false;
  std::optional<Error> sinkError;
  // `open` and `write` errors are kept here and take the place of the
  // client's own "body not accepted".
  const auto take = [&](std::string_view bytes) {
    if (!opened) {
      if (auto made = sink.open(); !made) {
        sinkError = made.error();
        return false;
      }
      opened = true;
    }
    if (auto written = sink.write(bytes); !written) {
      sinkError = written.error();
      return false;
    }
    return true;
  };
  auto status = https::download(request.url, take, options);
  if (sinkError) {
    return std::unexpected(*sinkError);
  }
  if (!status) {
    return std::unexpected(status.error());
  }
  // A 200 with an empty body never called `take`, so the sink is opened here; a file sink still
  // creates its file.
  if (*status == 200 && !opened) {
    if (auto made = sink.open(); !made) {
      return std::unexpected(made.error());
    }
  }
  return *status;
}

bw::Result<Response> getText(const Context& ctx, const Request& request) {
  struct TextSink final : Sink {
    std::string body;
    bw::Result<void> write(std::string_view bytes) override {
      body.append(bytes);
      return {};
    }
  } sink;
  auto status = get(ctx, request, sink);
  if (!status) {
    return std::unexpected(status.error());
  }
  return Response{*status, std::move(sink.body)};
}

}  // namespace bw::updater::http
