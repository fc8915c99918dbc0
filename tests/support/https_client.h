#pragma once
// A small HTTPS client for end-to-end tests (cpp-httplib), trusting one CA file.

#include <string>
#include <utility>
#include <vector>

namespace bw::testing {

struct HttpsAnswer {
  long status = 0;  // 0 when the request failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport error text

  // The first value of a header (name compared case-insensitively), or "".
  [[nodiscard]] std::string header(const std::string& name) const;
  [[nodiscard]] int count(const std::string& name) const;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool sendBody = false;
  std::string caFile;
  long timeoutMs = 10000;
};

HttpsAnswer fetch(const HttpsRequest& request);

}  // namespace bw::testing
