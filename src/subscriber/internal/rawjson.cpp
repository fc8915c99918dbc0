/*
 * Finds the exact byte range of each member value of a JSON object, or of each element of an
 * array, without decoding those values, so signed parts keep their original text. A Scanner holds
 * a view of the text and a position. rawMembers and rawElements walk one level with it, and
 * skipValue jumps over nested values in one step. The returned views point into the caller's text
 * and are valid only while that text lives.
 */
#include "subscriber/internal/rawjson.h"

#include "core/json.h"

namespace bw::subscriber::internal {
namespace {

// Holds only a view and an offset and owns no text; every slice it returns refers to the original
// buffer.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  [[nodiscard]] bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void advance() { ++pos_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // Past one string (at its opening quote).
  bool skipString() {
    // A backslash consumes the following character too, so an escaped quote does not end the
    // string. For example, "a\"b" ends only at its last quote. Reaching the end of the text first
    // returns false.
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Past one value of any kind.
  bool skipValue() {
    skipSpace();
    if (pos_ >= text_.size()) {
      return false;
    }
    const char first = text_[pos_];
    if (first == '"') {
      return skipString();
    }
    if (first == '{' || first == '[') {
      // Braces and brackets share one depth counter and their kinds are not matched, which relies
      // on the input being well-formed. Strings are skipped whole, so for [1,{"x":"]"}] the depth
      // goes 1, 2, 1, 0 and the scan stops after the final ].
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!skipString()) {
            return false;
          }
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    // Numbers, true, false and null run until a comma, closing bracket or whitespace. An empty
    // run, for example a value position holding only "}", is a failure.
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::map<std::string, std::string_view>> rawMembers(std::string_view text) {
  Scanner in(text);
  std::map<std::string, std::string_view> members;
  in.skipSpace();
  if (!in.at('{')) {
    return fail("json: not an object");
  }
  in.advance();
  in.skipSpace();
  if (in.at('}')) {
    return members;
  }
  while (true) {
    in.skipSpace();
    const std::size_t keyStart = in.pos();
    if (!in.at('"') || !in.skipString()) {
      return fail("json: bad object key");
    }
    // The key is decoded by the JSON parser, so an escaped spelling maps to the same key the
    // parsed document uses.
    auto key = json::parse(in.slice(keyStart));
    if (!key || !key->is_string()) {
      return fail("json: bad object key");
    }
    in.skipSpace();
    if (!in.at(':')) {
      return fail("json: missing ':'");
    }
    in.advance();
    in.skipSpace();
    const std::size_t valueStart = in.pos();
    if (!in.skipValue()) {
      return fail("json: bad value");
    }
    // Assignment overwrites, so of repeated keys the last value wins.
    members[key->get<std::string>()] = in.slice(valueStart);
    in.skipSpace();
    if (in.at(',')) {
      in.advance();
      continue;
    }
    if (in.at('}')) {
      return members;
    }
    // After a value only ',' or '}' may follow. Text after the closing brace is not examined.
    return fail("json: bad object");
  }
}

Result<std::vector<std::string_view>> rawElements(std::string_view text) {
  Scanner in(text);
  std::vector<std::string_view> elements;
  in.skipSpace();
  if (!in.at('[')) {
    return fail("json: not an array");
  }
  in.advance();
  in.skipSpace();
  if (in.at(']')) {
    return elements;
  }
  while (true) {
    in.skipSpace();
    const std::size_t start = in.pos();
    if (!in.skipValue()) {
      return fail("json: bad value");
    }
    elements.push_back(in.slice(start));
    in.skipSpace();
    if (in.at(',')) {
      in.advance();
      continue;
    }
    if (in.at(']')) {
      return elements;
    }
    // Anything other than ',' or ']' after an element fails. Text after the closing bracket is not
    // looked at.
    return fail("json: bad array");
  }
}

}  // namespace bw::subscriber::internal
