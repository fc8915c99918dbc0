/*
 * Byte-level text helpers built on one strict UTF-8 decoder. decodeUtf8 returns a code point and
 * its length, or -1 with length 1 for anything malformed, so quote, lowerUnicode and the JSON
 * writer step past a bad byte and resynchronize on the next one. The other helpers lower, compare,
 * trim and split text. The trimming and splitting ones return views into the caller's text, valid
 * only while that text lives.
 */
#include "core/text.h"

#include <locale.h>
#include <algorithm>
#include <wctype.h>

#include <fmt/format.h>

namespace bw {

Utf8Char decodeUtf8(std::string_view text) {
  constexpr Utf8Char kInvalid{-1, 1};
  if (text.empty()) {
    return kInvalid;
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  long codePoint = 0;
  long minimum = 0;
  // Leads C0, C1 and everything from F5 up are refused outright. For example, E2 82 AC builds 0x2,
  // then 0x82, then 0x20AC, with length 3.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (text.size() < length) {
    return kInvalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      return kInvalid;
    }
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF (F4 90 and above) and UTF-16 surrogate halves.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return kInvalid;
  }
  return {codePoint, length};
}

namespace {
char lowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = lowerAsciiChar(c);
  }
  return out;
}

// Gives 0 to 15 for a hex digit in either case, and -1 for any other char.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Only A–Z and a–z fold; other bytes must match exactly, and differing lengths fail before any
// byte is compared.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAsciiChar(x) == lowerAsciiChar(y); });
}

// Writes 1 to 4 bytes, chosen by range: 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lowerUnicode(std::string_view text) {
  // Created once, on the first call. If C.UTF-8 is unavailable it stays null, and non-ASCII
  // characters are then copied unchanged.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
      text.remove_prefix(1);
      continue;
    }
    const Utf8Char ch = decodeUtf8(text);
    // Malformed bytes are copied one at a time. Lowering can change a character's encoded length,
    // so the reserve above is only a starting size.
    if (ch.codePoint < 0 || unicode == static_cast<locale_t>(nullptr)) {
      out.append(text.substr(0, ch.length));
    } else {
      appendUtf8(out, static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(ch.codePoint), unicode)));
    }
    text.remove_prefix(ch.length);
  }
  return out;
}

namespace {

// Code points shown as they are inside a quoted text: the graphic characters
// and the plain blank. The remaining format and separator characters of the
// BMP that commonly cause confusion are escaped.
bool isPrintable(long codePoint) {
  if (codePoint < 0x20 || codePoint == 0x7F) {
    return false;
  }
  // 0x80–0x9F are the C1 controls; 0xA0 is the no-break space.
  if (codePoint >= 0x80 && codePoint <= 0xA0) {
    return false;
  }
  switch (codePoint) {
    case 0xAD:    // soft hyphen
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // byte-order mark
      return false;
  }
  if (codePoint >= 0x200B && codePoint <= 0x200F) {
    return false;  // zero-width and direction marks
  }
  if (codePoint >= 0x202A && codePoint <= 0x202E) {
    return false;  // embedding and override controls
  }
  if (codePoint >= 0x2060 && codePoint <= 0x206F) {
    return false;
  }
  if (codePoint >= 0xE000 && codePoint <= 0xF8FF) {
    return false;  // private use
  }
  // Excludes the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFF.
  return (codePoint & 0xFFFE) != 0xFFFE;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Utf8Char ch = decodeUtf8(text);
    // A byte that starts no valid sequence is shown on its own: 0xFF becomes the four characters
    // \xff.
    if (ch.codePoint < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (ch.codePoint) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(ch.codePoint)) {
          out.append(text.substr(0, ch.length));
        } else if (ch.codePoint < 0x80) {
          out += fmt::format("\\x{:02x}", ch.codePoint);
        } else if (ch.codePoint < 0x10000) {
          out += fmt::format("\\u{:04x}", ch.codePoint);
        } else {
          out += fmt::format("\\U{:08x}", ch.codePoint);
        }
    }
    text.remove_prefix(ch.length);
  }
  out.push_back('"');
  return out;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Empty text, or text made only of white space, gives an empty view.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Runs of white space separate fields and never yield empty ones: "  a \t b " gives {"a", "b"},
// and blank text gives none.
std::vector<std::string_view> splitFields(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isSpace(text[pos])) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) {
      ++pos;
    }
    if (pos > start) {
      out.push_back(text.substr(start, pos - start));
    }
  }
  return out;
}

// Keeps empty parts: "a,,b" gives {"a", "", "b"} and "" gives {""}, so n separators always give n
// + 1 parts.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace bw
