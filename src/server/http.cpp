/*
 * Holds the helpers for requests and answers of the local API. Header lookups ignore ASCII letter
 * case, and query lookups match keys exactly. Every JSON answer goes through writeJSON, which sets
 * the content type, status and body together; writeError wraps a single error word.
 */
#include "server/http.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace bw::server {

// Compares byte by byte after tolower, so "content-type" and "Content-Type" are equal keys; the
// cast to unsigned char keeps bytes above 0x7F out of tolower's negative range.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool sameHeaderName(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

std::string Request::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(std::string_view key) const {
  const auto it = query.find(std::string(key));
  return it == query.end() ? std::string() : it->second;
}

// The headers are a vector kept in insertion order, so the scan replaces the first entry with the
// same name and otherwise appends the new one at the end.
void Response::set(std::string_view name, std::string value) {
  for (auto& [key, current] : headers) {
    if (sameHeaderName(key, name)) {
      current = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameHeaderName(key, name)) {
      return value;
    }
  }
  return {};
}

void writeJSON(Response& response, int status, const json::Record& document) {
  response.set("Content-Type", "application/json");
  response.status = status;
  response.body = json::api(document);
}

void writeJSON(Response& response, int status, const json::Map& document) {
  response.set("Content-Type", "application/json");
  response.status = status;
  response.body = json::api(document);
}

void writeError(Response& response, int status, std::string_view word) {
  writeJSON(response, status, json::Map{{"error", word}});
}

}  // namespace bw::server
