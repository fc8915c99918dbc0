/*
 * Renders nlohmann values to text with a recursive writer of its own, so that escaping, number
 * form and indentation follow the rules in json.h, and reads text back through a depth-limited
 * parse. The six public renderers differ only in indent and trailing line break, and one template
 * serves both the order-keeping and the sorted value type. Decoder holds a pointer to the object
 * it reads and at most one error. Each field call looks a key up and converts strictly, and nested
 * decoders hand their error up through absorb.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace bw::json {
namespace {

// Deepest nesting the parse callback lets through; anything deeper aborts the parse with TooDeep.
constexpr int kMaxDepth = 10000;

// Bytes below 0x80 are written or escaped one at a time. From 0x80 up, a whole UTF-8 sequence is
// decoded and copied raw when it is valid; an invalid one consumes a single byte and yields one
// U+FFFD, so "\xff\xfe" becomes two replacement characters.
void writeString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x80) {
      const Utf8Char ch = decodeUtf8(text);
      if (ch.codePoint < 0) {
        out += "\ufffd";
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, ch.length));
        text.remove_prefix(ch.length);
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double: plain decimal notation
// between 1e-6 and 1e21, exponent notation outside ("1e+21", "1e-7").
void writeDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero never takes exponent form, so 0.0 is written "0". 5e-7 is below 1e-6 and goes to the
  // scientific branch, where to_chars writes "5e-07".
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (exponent) {
    // "e-07" is written "e-7".
    const auto e = text.find('e');
    // Drops one padding zero: "5e-07" keeps "5e-" and appends "7". "1e+21" has no zero after the
    // sign and is appended whole.
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

// `depth` is only the indentation level. With indent 2, {"a":[1]} is written as "{", "\n  \"a\":
// [", "\n    1", "\n  ]", "\n}". Keys follow the container's own iteration order: insertion order
// for Record, sorted for Map. With indent 0, newline adds nothing and ':' gets no space.
template <class J>
void write(std::string& out, const J& value, int indent, int depth) {
  const auto newline = [&](int level) {
    if (indent > 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(indent * level), ' ');
    }
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // An empty container is closed at once, so no line break or indentation appears between its
      // brackets.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += indent > 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        newline(depth + 1);
        write(out, element, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      writeString(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writeDouble(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
  }
}

template <class J>
std::string render(const J& value, int indent, bool trailingNewline) {
  std::string out;
  write(out, value, indent, 0);
  if (trailingNewline) {
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string api(const Record& value) { return render(value, 0, true); }
std::string api(const Map& value) { return render(value, 0, true); }
std::string compact(const Record& value) { return render(value, 0, false); }
std::string compact(const Map& value) { return render(value, 0, false); }
std::string file(const Record& value) { return render(value, 2, false); }
std::string file(const Map& value) { return render(value, 2, false); }

Result<Map> parse(std::string_view text) {
  struct TooDeep {};
  // The callback gets the nesting depth of each parse event. Throwing is the only way it stops the
  // parse; returning true keeps every value.
  const Map::parser_callback_t limitDepth = [](int depth, Map::parse_event_t, Map&) {
    if (depth > kMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  // TooDeep is not a std::exception, so it needs its own handler. Library errors, parse errors
  // among them, and any other std::exception become a "json: " message, so no exception leaves
  // parse.
  try {
    return Map::parse(text.begin(), text.end(), limitDepth);
  } catch (const TooDeep&) {
    return fail("json: document nested too deeply");
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// All three number kinds report as "number", so a float given for an integer field reads "cannot
// decode number into ... (want integer)".
std::string_view typeName(const Map& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary: return "value";
  }
  return "value";
}

// A non-object sets the error here and leaves object_ null, which makes every later lookup miss.
// An array, for example, gives "json: cannot decode array into <what> (want object)".
Decoder::Decoder(const Map& value, std::string_view what, Null null) : what_(what) {
  if (value.is_object()) {
    object_ = &value;
  } else if (value.is_null() && null == Null::Empty) {
    // no keys: every field keeps its value
  } else {
    error_ = Error("json: cannot decode " + std::string(typeName(value)) + " into " + what_ + " (want object)");
  }
}

const Map* Decoder::find(std::string_view key) const {
  if (object_ == nullptr) {
    return nullptr;
  }
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

// Only the first mismatch is kept. Decoding still runs through every field, but the caller sees
// one cause, in the form "json: cannot decode string into <what>.<key> (want integer)".
void Decoder::mismatch(std::string_view key, const Map& value, std::string_view expected) {
  if (!error_) {
    error_ = Error("json: cannot decode " + std::string(typeName(value)) + " into " + what_ + "." + std::string(key) +
                   " (want " + std::string(expected) + ")");
  }
}

// The inner decoder was named by its key alone, so a nested error reads "<key>.<field>", without
// the outer name.
void Decoder::absorb(const Decoder& inner) {
  if (!error_ && inner.error_) {
    error_ = Error(inner.error_->message());
  }
}

Decoder& Decoder::field(std::string_view key, std::string& out) {
  const Map* value = find(key);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  if (!value->is_string()) {
    mismatch(key, *value, "string");
    return *this;
  }
  out = value->get_ref<const std::string&>();
  return *this;
}

Decoder& Decoder::field(std::string_view key, std::int64_t& out) {
  const Map* value = find(key);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  // nlohmann counts unsigned numbers as integers too, so signed values are taken first and
  // unsigned ones only up to INT64_MAX. 2^63, or a float such as 1.5, is a mismatch and leaves
  // `out` unchanged.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return *this;
  }
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return *this;
  }
  mismatch(key, *value, "integer");
  return *this;
}

Decoder& Decoder::field(std::string_view key, bool& out) {
  const Map* value = find(key);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  if (!value->is_boolean()) {
    mismatch(key, *value, "boolean");
    return *this;
  }
  out = value->get<bool>();
  return *this;
}

Decoder& Decoder::field(std::string_view key, std::vector<std::string>& out) {
  // The optional starts from the current list, so an absent key keeps it; null resets the
  // optional, and value_or then empties the list.
  std::optional<std::vector<std::string>> decoded = out;
  field(key, decoded);
  out = decoded.value_or(std::vector<std::string>{});
  return *this;
}

Decoder& Decoder::field(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Map* value = find(key);
  if (value == nullptr) {
    return *this;
  }
  if (value->is_null()) {
    out.reset();
    return *this;
  }
  if (!value->is_array()) {
    mismatch(key, *value, "array");
    return *this;
  }
  std::vector<std::string> items;
  items.reserve(value->size());
  // Elements keep their positions: ["a", 3, null] yields {"a", "", ""}. The 3 is reported, and the
  // null is accepted without an error.
  for (const auto& element : *value) {
    if (element.is_string()) {
      items.push_back(element.get<std::string>());
    } else {
      if (!element.is_null()) {
        mismatch(key, element, "string");
      }
      items.emplace_back();
    }
  }
  out = std::move(items);
  return *this;
}

}  // namespace bw::json
