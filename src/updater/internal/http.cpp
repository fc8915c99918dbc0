#include "updater/internal/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "core/build_info.h"
#include "core/text.h"

namespace bw::updater::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const Context& context, Sink& target, CURL* handle, std::uint64_t cap)
      : ctx(context), sink(target), curl(handle), limit(cap) {}

  const Context& ctx;
  Sink& sink;
  CURL* curl;
  std::uint64_t limit;
  std::uint64_t taken = 0;
  bool opened = false;
  bool refused = false;  // the final status was not 200: the body is not read
  bool capped = false;   // the limit was reached: the rest is dropped
  std::optional<Error> sinkError;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!t.opened) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t.refused = true;
      return 0;
    }
    if (auto opened = t.sink.open(); !opened) {
      t.sinkError = opened.error();
      return 0;
    }
    t.opened = true;
  }
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, t.limit - t.taken));
  if (take > 0) {
    if (auto written = t.sink.write(std::string_view(data, take)); !written) {
      t.sinkError = written.error();
      return 0;
    }
    t.taken += take;
  }
  if (t.taken >= t.limit) {
    t.capped = true;  // nothing more is wanted: end the transfer here
    return 0;
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.cancelled() ? 1 : 0;
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bw::Result<long> get(const Context& ctx, const Request& request, Sink& sink) {
  const auto failure = [&](std::string_view cause) { return failf("Get {}: {}", quote(request.url), cause); };
  if (ctx.cancelled()) {
    return failure("context canceled");
  }
  initOnce();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    return failure("cannot start a transfer");
  }
  CURL* curl = handle.get();
  Transfer transfer(ctx, sink, curl, request.limit);
  char detail[CURL_ERROR_SIZE] = {};
  const bool secure = request.url.starts_with("https://");
  const std::string agent = std::string(build::kCommandName) + "/" + build::kAgentVersion;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once the request started with it.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (!request.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.sinkError) {
    return std::unexpected(*transfer.sinkError);
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && (transfer.refused || transfer.capped))) {
    if (status == 200 && !transfer.opened) {
      if (auto opened = sink.open(); !opened) {
        return std::unexpected(opened.error());
      }
    }
    return status;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return failure("context canceled");
  }
  return failure(detail[0] != '\0' ? std::string_view(detail) : std::string_view(curl_easy_strerror(code)));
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
