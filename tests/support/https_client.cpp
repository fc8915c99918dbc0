/*
 * Sends one HTTPS request with cpp-httplib and returns what came back. `fetch` splits the URL into
 * scheme-host-port and path, verifies the server against `caFile` only, uses one timeout for
 * connecting, reading and writing, and copies status, headers and body into an `HttpsAnswer`. On a
 * transport failure only `error` is set and `status` stays 0.
 */
#include "support/https_client.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>

namespace bw::testing {

std::string HttpsAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  return {};
}

int HttpsAnswer::count(const std::string& name) const {
  int n = 0;
  for (const auto& entry : headers) {
    n += ::strcasecmp(entry.first.c_str(), name.c_str()) == 0 ? 1 : 0;
  }
  return n;
}

HttpsAnswer fetch(const HttpsRequest& request) {
  HttpsAnswer answer;
  const auto scheme = request.url.find("://");
  const auto slash = scheme == std::string::npos ? std::string::npos : request.url.find('/', scheme + 3);
  httplib::Client client(request.url.substr(0, slash));
  if (!client.is_valid()) {
    answer.error = "unsupported URL " + request.url;
    return answer;
  }
  client.enable_server_certificate_verification(true);
  client.set_ca_cert_path(request.caFile);
  const std::chrono::milliseconds limit(request.timeoutMs);
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  client.set_keep_alive(false);
  client.set_tcp_nodelay(true);

  httplib::Request req;
  req.method = request.method;
  req.path = slash == std::string::npos ? "/" : request.url.substr(slash);
  for (const auto& header : request.headers) {
    // A header without a colon is skipped, and spaces or tabs after the colon are trimmed, so
    // "X-A:" gives an empty value.
    const auto colon = header.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const auto value = header.find_first_not_of(" \t", colon + 1);
    req.headers.emplace(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
  }
  // A body is attached only when `sendBody` is set; otherwise `body` is ignored.
  if (request.sendBody) {
    req.body = request.body;
  }
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(req, res, error)) {
    answer.error = httplib::to_string(error);
    return answer;
  }
  answer.status = res.status;
  answer.headers.assign(res.headers.begin(), res.headers.end());
  answer.body = std::move(res.body);
  return answer;
}

}  // namespace bw::testing
