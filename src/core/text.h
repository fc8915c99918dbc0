#pragma once
// Small text helpers shared by the components.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

// `text` as a double-quoted literal with backslash escapes, the way `%q`
// prints it in log lines and messages: printable characters stay as they
// are, control characters become \n, \t, \x1b and so on, invalid UTF-8 bytes
// become \xNN.
std::string quote(std::string_view text);

// `text` without leading and trailing white space (blank, tab, line breaks,
// vertical tab, form feed).
std::string_view trimSpace(std::string_view text);

// Splits at every `sep`; keeps empty pieces.
std::vector<std::string_view> split(std::string_view text, char sep);
// The words of `text`: the pieces between runs of white space (the
// characters `trimSpace` removes); no empty pieces.
std::vector<std::string_view> splitFields(std::string_view text);

// Decodes one UTF-8 sequence at the front of `text`. Returns the code point
// and its length, or {-1, 1} for an invalid or truncated sequence.
struct Utf8Char {
  long codePoint;
  std::size_t length;
};
Utf8Char decodeUtf8(std::string_view text);

// `text` with the ASCII letters A-Z in lower case.
std::string lowerAscii(std::string_view text);
// True when `a` and `b` differ at most in the case of ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1.
int hexDigit(char c);

// Appends the UTF-8 encoding of `codePoint`.
void appendUtf8(std::string& out, std::uint32_t codePoint);

// `text` in lower case letter by letter, for any script and whatever the
// process locale: ASCII directly, other letters by the C library's Unicode
// tables. Bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(std::string_view text);

}  // namespace bw
