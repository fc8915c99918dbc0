#pragma once
// The JSON conventions of every document the agent writes or reads.
//
// Writing: records keep their field order (`Record`), documents built as
// key/value maps have their keys in ascending byte order (`Map`). Inside
// text "<", ">" and "&" are written as \u003c, \u003e and \u0026; invalid
// UTF-8 becomes U+FFFD. Whole numbers held as floating point are written
// without a fraction (50, not 50.0). API bodies are compact with a trailing
// line break; saved files are indented by two spaces with none.
//
// Reading: `parse` never throws and refuses nesting deeper than 10000.
// `Decoder` takes fields out of an object strictly: a value of the wrong JSON
// type is reported and leaves the field as it was, never converted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace bw::json {

using Record = nlohmann::ordered_json;
using Map = nlohmann::json;

// Compact text followed by a line break: the body of an API response.
std::string api(const Record& value);
std::string api(const Map& value);
// Compact text without a line break: a request body.
std::string compact(const Record& value);
std::string compact(const Map& value);
// Two-space indentation, no trailing line break: a saved file.
std::string file(const Record& value);
std::string file(const Map& value);

// Parses a whole document; trailing content other than white space is an
// error.
Result<Map> parse(std::string_view text);

// The JSON type name of a value, as used in decoding errors.
std::string_view typeName(const Map& value);

// Omitted-when-empty fields of a record.
inline void putIf(Record& record, const char* key, const std::string& value) {
  if (!value.empty()) {
    record[key] = value;
  }
}
inline void putIf(Record& record, const char* key, std::int64_t value) {
  if (value != 0) {
    record[key] = value;
  }
}
inline void putIf(Record& record, const char* key, bool value) {
  if (value) {
    record[key] = true;
  }
}
inline void putIf(Record& record, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) {
    record[key] = value;
  }
}
// A list written as [] when empty.
inline Record list(const std::vector<std::string>& values) {
  Record out = Record::array();
  for (const auto& value : values) {
    out.push_back(value);
  }
  return out;
}

// Takes typed fields out of one JSON object. Each call leaves the output
// untouched when the key is absent or null (except where noted) and when the
// value has the wrong type; the first type error is kept for the caller.
class Decoder {
 public:
  // What a document of null stands for: a type error like any other
  // non-object, or (for documents whose keys are all optional) an object
  // without keys.
  enum class Null { Refused, Empty };

  // `value` must outlive the decoder. A value that is not an object reports
  // one type error and yields no fields; with Null::Empty, null yields no
  // fields and no error.
  Decoder(const Map& value, std::string_view what, Null null = Null::Refused);

  Decoder& field(std::string_view key, std::string& out);
  Decoder& field(std::string_view key, std::int64_t& out);
  Decoder& field(std::string_view key, bool& out);
  // A list of text; null empties it. A wrong-typed element is reported and
  // left empty, the other elements are still taken.
  Decoder& field(std::string_view key, std::vector<std::string>& out);
  // As above, but null makes the list absent.
  Decoder& field(std::string_view key, std::optional<std::vector<std::string>>& out);

  // A nested object, decoded by `decode(Decoder&, T&)` into a fresh T (null
  // makes it absent).
  template <class T, class DecodeFn>
  Decoder& section(std::string_view key, std::optional<T>& out, DecodeFn decode) {
    const Map* value = find(key);
    if (value == nullptr) {
      return *this;
    }
    if (value->is_null()) {
      out.reset();
      return *this;
    }
    if (!value->is_object()) {
      mismatch(key, *value, "object");
      return *this;
    }
    T decoded{};
    Decoder inner(*value, key);
    decode(inner, decoded);
    absorb(inner);
    out = std::move(decoded);
    return *this;
  }

  // A list of objects, each decoded by `decode(Decoder&, T&)`; null empties
  // the list.
  template <class T, class DecodeFn>
  Decoder& objects(std::string_view key, std::vector<T>& out, DecodeFn decode) {
    const Map* value = find(key);
    if (value == nullptr) {
      return *this;
    }
    if (value->is_null()) {
      out.clear();
      return *this;
    }
    if (!value->is_array()) {
      mismatch(key, *value, "array");
      return *this;
    }
    std::vector<T> decoded;
    decoded.reserve(value->size());
    for (const auto& element : *value) {
      T item{};
      Decoder inner(element, key);
      decode(inner, item);
      absorb(inner);
      decoded.push_back(std::move(item));
    }
    out = std::move(decoded);
    return *this;
  }

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  const Map* find(std::string_view key) const;
  void mismatch(std::string_view key, const Map& value, std::string_view expected);
  void absorb(const Decoder& inner);

  const Map* object_ = nullptr;
  std::string what_;
  std::optional<Error> error_;
};

}  // namespace bw::json
