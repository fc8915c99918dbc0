#pragma once
// One request and one answer of the local HTTPS API as the router and the
// handlers see them, and the JSON writer every answer goes through.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace bw::server {

// Header names compare without regard to letter case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// True when two header names are the same name.
bool sameHeaderName(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string path;  // percent-decoded
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;

  // The first value of a header or query key, or "".
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] std::string param(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing an earlier value of the same name.
  void set(std::string_view name, std::string value);
  [[nodiscard]] std::string header(std::string_view name) const;
};

// The JSON writer: "Content-Type: application/json", the status, the document
// compact with a line break.
void writeJSON(Response& response, int status, const json::Record& document);
void writeJSON(Response& response, int status, const json::Map& document);
// {"error": word}
void writeError(Response& response, int status, std::string_view word);

}  // namespace bw::server
