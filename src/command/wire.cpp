// The signed directive's JSON wire form. The document is parsed once to
// check it and take the typed members; the raw bytes of "args" are found by
// scanning the (then known valid) text, because the signature covers them
// exactly as sent.
#include <limits>
#include <set>
#include <utility>

#include "command/directive.h"
#include "core/json.h"

namespace bw::command {
namespace {

// Label that names the directive in decode errors, so a bad member reads as "signed
// directive.<key>"; kIdentityWhat does the same for the nested identity object.
constexpr std::string_view kWhat = "signed directive";
constexpr std::string_view kIdentityWhat = "signed directive.targetIdentity";

// Only the four JSON whitespace characters are skipped; anything else ends a skip.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) {
    ++pos;
  }
  return pos;
}

// The end of the string that starts at `pos` (just past its closing quote).
bw::Result<std::size_t> skipString(std::string_view text, std::size_t pos) {
  // Starts on the opening quote. A backslash steps over the next character, so an escaped quote
  // such as \" does not end the string. The escapes themselves are not checked here.
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return fail("json: unterminated string");
}

// The end of the value that starts at `pos`. Nested values are skipped by
// counting brackets, without recursion.
bw::Result<std::size_t> skipValue(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return fail("json: value expected");
  }
  const char first = text[pos];
  if (first == '"') {
    return skipString(text, pos);
  }
  // A number, true, false or null runs until whitespace, a comma or a closing bracket, so for
  // "12,3" the end is just before the comma. The token itself is not checked.
  if (first != '{' && first != '[') {
    while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') {
      ++pos;
    }
    return pos;
  }
  // Braces and brackets are counted alike, and strings are skipped whole, so brackets inside them
  // do not count. For {"a":[1,"]"]} the depth goes 1, 2, skips "]", then 1, then 0 at the final },
  // and the position just past it is returned.
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      auto end = skipString(text, pos);
      if (!end) {
        return end;
      }
      pos = *end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        return pos + 1;
      }
    }
    ++pos;
  }
  return fail("json: unterminated value");
}

// The decoded text of the key whose quoted form is `quoted`.
bw::Result<std::string> keyText(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) {
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  auto parsed = json::parse(quoted);
  if (!parsed || !parsed->is_string()) {
    return fail("json: bad member name");
  }
  return parsed->get<std::string>();
}

using Members = std::vector<std::pair<std::string, std::string_view>>;

// The members of the object `text` in order, each with its raw value.
bw::Result<Members> members(std::string_view text) {
  // Names come back decoded; values are views into `text` and live only as long as it. Text after
  // the closing brace is not looked at.
  std::size_t pos = skipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') {
    return fail("json: object expected");
  }
  Members out;
  pos = skipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') {
    return out;
  }
  while (pos < text.size()) {
    if (text[pos] != '"') {
      return fail("json: member name expected");
    }
    auto keyEnd = skipString(text, pos);
    if (!keyEnd) {
      return std::unexpected(keyEnd.error());
    }
    auto key = keyText(text.substr(pos, *keyEnd - pos));
    if (!key) {
      return std::unexpected(key.error());
    }
    pos = skipSpace(text, *keyEnd);
    if (pos >= text.size() || text[pos] != ':') {
      return fail("json: ':' expected");
    }
    pos = skipSpace(text, pos + 1);
    auto valueEnd = skipValue(text, pos);
    if (!valueEnd) {
      return std::unexpected(valueEnd.error());
    }
    out.emplace_back(std::move(*key), text.substr(pos, *valueEnd - pos));
    pos = skipSpace(text, *valueEnd);
    if (pos < text.size() && text[pos] == ',') {
      pos = skipSpace(text, pos + 1);
      continue;
    }
    if (pos < text.size() && text[pos] == '}') {
      return out;
    }
    // Anything other than ',' or '}' after a value ends the loop and is reported as an
    // unterminated object.
    break;
  }
  return fail("json: unterminated object");
}

// Whole numbers only, exactly: nlohmann keeps integers that fit 64 bits as
// integers and turns every other number (fractions, exponents, overflow)
// into a float, which is refused.
Error numberMismatch(const json::Map& value, std::string_view what, std::string_view key, std::string_view want) {
  // For example, a fractional "counter" gives a message naming its type, its dump, "signed
  // directive.counter" and the wanted type.
  return Error(fmt::format("json: cannot decode {} {} into {}.{} (want {})", json::typeName(value), value.dump(), what,
                           key, want));
}

// Does nothing when the key is absent or null, or when an earlier error is already held, so the
// first error wins. A value the parser holds as unsigned is taken only up to INT64_MAX;
// 9223372036854775808 is refused.
void signedField(const json::Map& object, std::string_view what, std::string_view key, std::int64_t& out,
                 std::optional<Error>& error) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null() || error) {
    return;
  }
  if (found->is_number_unsigned()) {
    if (found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(found->get<std::uint64_t>());
      return;
    }
  } else if (found->is_number_integer()) {
    out = found->get<std::int64_t>();
    return;
  }
  error = numberMismatch(*found, what, key, "signed 64-bit integer");
}

// Negative integers are refused: "counter": -1 sets the error and leaves `out` unchanged.
void unsignedField(const json::Map& object, std::string_view what, std::string_view key, std::uint64_t& out,
                   std::optional<Error>& error) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null() || error) {
    return;
  }
  if (found->is_number_unsigned()) {
    out = found->get<std::uint64_t>();
    return;
  }
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(found->get<std::int64_t>());
    return;
  }
  error = numberMismatch(*found, what, key, "unsigned 64-bit integer");
}

}  // namespace

// The raw text of each array element, in order. Like `members`, it relies on skipValue and does
// not validate the elements.
bw::Result<std::vector<std::string_view>> rawElements(std::string_view text) {
  std::size_t pos = skipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '[') {
    return fail("json: array expected");
  }
  std::vector<std::string_view> out;
  pos = skipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == ']') {
    return out;
  }
  while (pos < text.size()) {
    auto end = skipValue(text, pos);
    if (!end) {
      return std::unexpected(end.error());
    }
    out.push_back(text.substr(pos, *end - pos));
    pos = skipSpace(text, *end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skipSpace(text, pos + 1);
      continue;
    }
    if (pos < text.size() && text[pos] == ']') {
      return out;
    }
    break;
  }
  return fail("json: unterminated array");
}

// Returns none when the key is absent. When the key occurs more than once, the last raw value is
// returned.
bw::Result<std::optional<std::string_view>> rawMember(std::string_view objectText, std::string_view key) {
  auto all = members(objectText);
  if (!all) {
    return std::unexpected(all.error());
  }
  std::optional<std::string_view> found;
  for (const auto& [name, raw] : *all) {
    if (name == key) {
      found = raw;  // the last one, as the parser takes it
    }
  }
  return found;
}

bw::Result<SignedDirective> DecodeSignedDirective(std::string_view objectText) {
  const auto failed = [](const Error& cause) { return wrap("decode signed directive", cause); };
  // The size limit is checked before any parsing work is done.
  if (objectText.size() > kMaxDirectiveBytes) {
    return failed(Error(fmt::format("larger than {} bytes", kMaxDirectiveBytes)));
  }
  auto parsed = json::parse(objectText);
  if (!parsed) {
    return failed(parsed.error());
  }
  if (!parsed->is_object()) {
    return failed(Error(fmt::format("expected an object, got {}", json::typeName(*parsed))));
  }
  // The scan runs only after json::parse has accepted the text, so the bracket counting above sees
  // well-formed JSON here.
  auto raw = members(objectText);
  if (!raw) {
    return failed(raw.error());
  }
  // The views in `seen` point into the names held by `raw`, which outlives the loop. Names are
  // compared decoded, so a duplicate spelled with escapes is also refused. "args" is kept byte for
  // byte, whitespace included, for the signature.
  std::set<std::string_view> seen;
  SignedDirective d;
  for (const auto& [name, value] : *raw) {
    if (!seen.insert(name).second) {
      return failed(Error(fmt::format("member \"{}\" given twice", name)));
    }
    if (name == "args") {
      d.Args = std::string(value);
    }
  }

  // The string members go through the decoder. "enrollEpoch" and "counter" are read by the exact
  // integer helpers, which are given the decoder's error so they skip once it is set.
  json::Decoder in(*parsed, kWhat);
  in.field("directiveId", d.DirectiveID)
      .field("targetAgentGuid", d.TargetAgentGUID)
      .field("nonce", d.Nonce)
      .field("issuedAt", d.IssuedAt)
      .field("expiry", d.Expiry)
      .field("action", d.Action)
      .field("sig", d.Sig);
  std::optional<Error> error = in.error();
  signedField(*parsed, kWhat, "enrollEpoch", d.EnrollEpoch, error);
  unsignedField(*parsed, kWhat, "counter", d.Counter, error);
  // Skipped when absent or null, or when an error is already held. That last condition also means
  // `identity.error()` below overwrites an empty error, not an earlier one.
  if (const auto target = parsed->find("targetIdentity"); target != parsed->end() && !target->is_null() && !error) {
    if (!target->is_object()) {
      error = Error(fmt::format("json: cannot decode {} into {}.targetIdentity (want object)",
                                json::typeName(*target), kWhat));
    } else {
      json::Decoder identity(*target, kIdentityWhat);
      identity.field("imageSha256", d.Target.ImageSha256).field("name", d.Target.Name);
      error = identity.error();
      signedField(*target, kIdentityWhat, "pid", d.Target.PID, error);
      signedField(*target, kIdentityWhat, "startTimeUnixMs", d.Target.StartTimeUnixMs, error);
    }
  }
  // The first error found is returned under the prefix "decode signed directive".
  if (error) {
    return failed(*error);
  }
  return d;
}

}  // namespace bw::command
