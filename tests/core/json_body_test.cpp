/*
 * firstValue cuts a request body down to its first JSON value after leading whitespace. It tracks
 * strings and brackets, so braces inside strings and escaped quotes do not end the value.
 * Unterminated input comes back whole, and a stray closing bracket is returned alone. parseBody
 * parses only that value, so trailing text is ignored while a truncated or invalid first value
 * fails.
 */
#include "core/json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace bw::json {
namespace {

TEST(JsonBody, FirstValue) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   \n", ""},
      {R"({"a":1})", R"({"a":1})"},
      {" \t{\"a\":1}\n", R"({"a":1})"},
      {R"({"a":"}"}{"b":2})", R"({"a":"}"})"},
      {R"({"a":"\"}"} x)", R"({"a":"\"}"})"},
      {R"([1,[2,{"c":[]}]],3)", R"([1,[2,{"c":[]}]])"},
      {R"("text" more)", R"("text")"},
      {"42 43", "42"},
      {"true,false", "true"},
      {R"({"open":)", R"({"open":)"},
      {"}{", "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstValue(c.body), c.want) << c.body;
  }
}

TEST(JsonBody, ParsesOnlyTheFirstValue) {
  auto parsed = parseBody("{\"kind\":\"x\"}\n{not json");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["kind"], "x");
  EXPECT_FALSE(parseBody("").has_value());
  EXPECT_FALSE(parseBody("{\"a\":").has_value());
  EXPECT_FALSE(parseBody("nope").has_value());
  EXPECT_FALSE(parseBody("}{").has_value());
}

}  // namespace
}  // namespace bw::json
