#include "core/text.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace bw {
namespace {

TEST(Quote, EscapesLikeGoPercentQ) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"enroll", "\"enroll\""},
      {"", "\"\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\x85 \xe2\x80\xa8", R"("\u0085 \u2028")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
  }
}

TEST(ErrorValue, WrapsWithContext) {
  const Error cause("database is locked");
  EXPECT_EQ(cause.wrap("open store").message(), "open store: database is locked");
  // wrap puts its context and ": " in front of the message, and the free wrap turns an Error into
  // a failed Result, so nested layers read outermost first.
  Result<int> result = wrap("load", cause.wrap("open store"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "load: open store: database is locked");
  // fmt formats an Error as its message.
  EXPECT_EQ(fmt::format("failed: {}", result.error()), "failed: load: open store: database is locked");
}

TEST(Text, CaseFolding) {
  // lowerAscii changes only A to Z and leaves multibyte É alone. equalFoldAscii needs equal
  // lengths and does not fold non-ASCII. lowerUnicode folds É to é and passes an invalid byte
  // through.
  EXPECT_EQ(lowerAscii("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(equalFoldAscii("X-Brackenwatch-Protocol", "x-brackenwatch-protocol"));
  EXPECT_FALSE(equalFoldAscii("abc", "abcd"));
  EXPECT_FALSE(equalFoldAscii("\xc3\x89", "\xc3\xa9"));
  EXPECT_EQ(lowerUnicode("/Opt/\xc3\x89T\xc3\x89/App \xff"), "/opt/\xc3\xa9t\xc3\xa9/app \xff");
}

TEST(Text, TrimAndSplit) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(trimSpace("  "), "");
  // split keeps empty pieces, and empty input gives one empty piece.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
}

TEST(Text, SplitFields) {
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  eth0: 1 2\t\t3  ", {"eth0:", "1", "2", "3"}},
      {"sum\r\nfile\v\fx", {"sum", "file", "x"}},
  };
  // splitFields treats runs of space, tab, CR, LF, VT and FF as one separator, so empty or
  // all-space input gives no fields.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(splitFields(text), want) << text;
  }
}

}  // namespace
}  // namespace bw
