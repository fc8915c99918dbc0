#include "https/https.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/timefmt.h"

namespace bw::https {
namespace {

struct Target {
  std::string origin;  // scheme://host[:port]
  std::string path;    // /path?query
};

Result<Target> splitUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || (url.substr(0, scheme) != "https" && url.substr(0, scheme) != "http")) {
    return fail(fmt::format("unsupported URL {}", url));
  }
  const auto slash = url.find('/', scheme + 3);
  Target target;
  target.origin = std::string(url.substr(0, slash));
  target.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (target.origin.size() == scheme + 3) {
    return fail(fmt::format("URL without host: {}", url));
  }
  return target;
}

// Stops the client when the deadline passes or the context is cancelled,
// also while it waits in a blocking read.
class Watchdog {
 public:
  Watchdog(httplib::Client& client, std::chrono::steady_clock::time_point deadline, const Context* cancel)
      : thread_([this, &client, deadline, cancel] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            if (std::chrono::steady_clock::now() >= deadline) {
              expired_ = true;
            } else if (cancel != nullptr && cancel->cancelled()) {
              cancelled_ = true;
            } else {
              changed_.wait_for(lock, std::chrono::milliseconds(50));
              continue;
            }
            lock.unlock();
            client.stop();
            return;
          }
        }) {}

  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  [[nodiscard]] bool expired() const { return expired_; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

Result<int> exchange(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                     const Options& options, const std::function<bool(std::string_view)>& sink,
                     std::multimap<std::string, std::string>* replyHeaders, bool successBodyOnly) {
  auto target = splitUrl(url);
  if (!target) {
    return std::unexpected(target.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  httplib::Client client(target->origin);
  if (!client.is_valid()) {
    return fail(fmt::format("unsupported URL {}", url));
  }
  client.set_follow_location(true);
  client.enable_server_certificate_verification(true);
  if (!options.caFile.empty()) {
    client.set_ca_cert_path(options.caFile);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count() + 1;
  client.set_connection_timeout(seconds);
  client.set_read_timeout(seconds);
  client.set_write_timeout(seconds);
  client.set_keep_alive(false);

  httplib::Request request;
  request.method = std::string(method);
  request.path = target->path;
  for (const auto& [name, value] : headers) {
    request.headers.emplace(name, value);
  }
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.body = std::string(body);
  }
  std::uint64_t received = 0;
  bool tooLarge = false;
  bool sinkStopped = false;
  int status = 0;
  request.response_handler = [&](const httplib::Response& response) {
    status = response.status;
    return true;
  };
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    // Redirect answers carry no body worth keeping.
    if (status >= 300 && status < 400) {
      return true;
    }
    received += length;
    if (options.maxBody > 0 && received > options.maxBody) {
      tooLarge = true;
      return false;
    }
    if (successBodyOnly && (status < 200 || status >= 300)) {
      return true;
    }
    if (!sink(std::string_view(data, length))) {
      sinkStopped = true;
      return false;
    }
    return true;
  };

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  {
    Watchdog watchdog(client, deadline, options.cancel);
    sent = client.send(request, response, error);
    if (watchdog.expired()) {
      return fail(fmt::format("{} {}: time limit of {} exceeded", method, url, formatDuration(options.timeout)));
    }
    if (watchdog.cancelled()) {
      return fail(fmt::format("{} {}: context canceled", method, url));
    }
  }
  if (tooLarge) {
    return fail(fmt::format("{} {}: response body exceeds {} bytes", method, url, options.maxBody));
  }
  if (sinkStopped) {
    return fail(fmt::format("{} {}: body not accepted", method, url));
  }
  if (!sent) {
    return fail(fmt::format("{} {}: {}", method, url, httplib::to_string(error)));
  }
  if (replyHeaders != nullptr) {
    replyHeaders->insert(response.headers.begin(), response.headers.end());
  }
  return response.status;
}

}  // namespace

Result<Reply> send(std::string_view method, std::string_view url, const Headers& headers, std::string_view body,
                   const Options& options) {
  Reply reply;
  auto status = exchange(method, url, headers, body, options,
                         [&reply](std::string_view piece) {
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
  return exchange("GET", url, {}, {}, options, sink, nullptr, true);
}

}  // namespace bw::https
