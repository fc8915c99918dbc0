/*
 * Finds where the first JSON value of a body ends by scanning its bytes without validating them,
 * and passes only that slice to parse. For example, `{"a":"}"} {"b":1}` yields `{"a":"}"}`.
 */
#include "core/json_body.h"

namespace bw::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsScalar(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

std::string_view firstValue(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && isSpace(body[start])) {
    ++start;
  }
  body.remove_prefix(start);
  if (body.empty()) {
    return body;
  }
  const char first = body.front();
  if (first != '{' && first != '[' && first != '"') {
    // A number or a literal ends at the next delimiter.
    std::size_t end = 1;
    while (end < body.size() && !endsScalar(body[end])) {
      ++end;
    }
    return body.substr(0, end);
  }
  // Objects, arrays and strings end where the brackets balance outside text.
  int depth = 0;
  bool inText = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inText) {
      // A backslash skips the next byte, so an escaped quote never ends the text.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inText = false;
        if (depth == 0) {
          return body.substr(0, i + 1);
        }
      }
      continue;
    }
    if (c == '"') {
      inText = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Any closer counts against any opener, so "[}" ends at once and parse then rejects the
      // slice.
      if (--depth <= 0) {
        return body.substr(0, i + 1);
      }
    }
  }
  // An unbalanced body is returned whole, and parse reports the error.
  return body;
}

Result<Map> parseBody(std::string_view body) { return parse(firstValue(body)); }

}  // namespace bw::json
