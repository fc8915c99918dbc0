/*
 * Covers the JSON writer and reader. The writer has three output forms: api (compact plus a
 * newline), compact, and the indented file form. The tests also cover escaping, number text,
 * dropping empty values, parse limits, and the Decoder that binds object fields to variables.
 * Record keeps insertion order, while Map sorts keys bytewise. Decoder reports the first mismatch
 * through ok() and error(), leaves each mistyped target at its prior value, and still decodes the
 * later fields.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace bw::json {
namespace {

TEST(JsonWrite, RecordKeepsFieldOrderMapSortsKeys) {
  Record record = Record::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(api(record), "{\"zeta\":1,\"alpha\":2}\n");

  Map map = Map::object();
  map["zeta"] = 1;
  map["Zeta"] = 2;
  map["alpha"] = 3;
  // Bytewise order puts uppercase "Zeta" before "alpha" and "zeta".
  EXPECT_EQ(api(map), "{\"Zeta\":2,\"alpha\":3,\"zeta\":1}\n");
}

TEST(JsonWrite, EscapesMarkupControlAndInvalidUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01\x1f", R"("tab\tnl\ncr\r\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"bad\xff byte", "\"bad\xef\xbf\xbd byte\""},
      {"cut\xe2\x80", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Record(c.in)), c.out) << c.in;
  }
}

TEST(JsonWrite, NumbersReadLikeTheirValue) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {50.0, "50"},   {12.5, "12.5"}, {-0.1, "-0.1"},   {0, "0"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Record(c.in)), c.out);
  }
  EXPECT_EQ(compact(Record(-42)), "-42");
  // The full uint64 maximum is printed exactly, with no loss through double.
  EXPECT_EQ(compact(Record(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonWrite, FileFormIsTwoSpaceIndentedWithoutTrailingBreak) {
  Record record = Record::object();
  record["a"] = 1;
  record["list"] = Record::array({"x", "y"});
  record["empty"] = Record::array();
  record["obj"] = Record::object();
  record["none"] = nullptr;
  // File form uses a two-space indent and ": " after keys. Empty arrays and objects stay on one
  // line, and there is no trailing newline, unlike api.
  EXPECT_EQ(file(record),
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n  \"obj\": {},\n"
            "  \"none\": null\n}");
}

TEST(JsonWrite, OmitsEmptyValuesAndWritesEmptyLists) {
  Record record = Record::object();
  // putIf drops an empty string, zero, false and an empty vector. A list assigned directly still
  // writes [].
  putIf(record, "s", std::string());
  putIf(record, "n", std::int64_t{0});
  putIf(record, "b", false);
  putIf(record, "l", std::vector<std::string>{});
  record["always"] = list({});
  putIf(record, "kept", std::string("x"));
  EXPECT_EQ(compact(record), R"({"always":[],"kept":"x"})");
}

TEST(JsonParse, RejectsMalformedAndTooDeepDocuments) {
  EXPECT_TRUE(parse(R"({"a": [1, 2.5, "x", null, true]})").has_value());
  // Empty, unterminated, trailing content, trailing comma, single-quoted key and truncated
  // literal.
  for (const std::string bad : {"", "{", "{\"a\":1} x", "[1,]", "{'a':1}", "nul"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  // 20000 levels must be refused with a depth error rather than parsed, while 500 levels pass, so
  // the limit lies between them.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const auto result = parse(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("nested too deeply"), std::string::npos);
  const std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse(fine).has_value());
}

TEST(JsonDecoder, WrongTypesAreReportedNotConverted) {
  // "big" is one past the int64 maximum, so it cannot be read into i64.
  const auto doc = parse(R"({"s": 5, "i": "7", "f": 1.5, "b": "true", "ok": "yes", "n": 9,
                             "big": 9223372036854775808, "list": ["a", 3, "c"], "nul": null})");
  ASSERT_TRUE(doc.has_value());
  std::string s = "keep", ok;
  // Each target starts at a sentinel so a failed field is seen to leave it unchanged.
  std::int64_t i = -1, f = -1, n = 0, big = -1, nul = 4;
  bool b = false;
  std::vector<std::string> list;
  Decoder in(*doc, "doc");
  in.field("s", s).field("i", i).field("f", f).field("b", b).field("ok", ok).field("n", n).field("big", big);
  in.field("list", list).field("nul", nul);
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.error()->message(), "json: cannot decode number into doc.s (want string)");
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, -1);
  EXPECT_EQ(f, -1);
  EXPECT_FALSE(b);
  EXPECT_EQ(big, -1);
  EXPECT_EQ(ok, "yes");
  EXPECT_EQ(n, 9);
  EXPECT_EQ(nul, 4);
  // A non-string element becomes an empty string in its slot, while the other elements still
  // decode.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonDecoder, NullClearsListsAndSections) {
  const auto doc = parse(R"({"opt": null, "list": null, "sec": null})");
  ASSERT_TRUE(doc.has_value());
  std::optional<std::vector<std::string>> opt = std::vector<std::string>{"x"};
  std::vector<std::string> list{"y"};
  struct Section {
    std::string name;
  };
  std::optional<Section> sec = Section{"z"};
  Decoder in(*doc, "doc");
  // Null clears the optional list, empties the plain list and resets the optional section, all
  // without an error.
  in.field("opt", opt).field("list", list).section("sec", sec, [](Decoder&, Section&) {});
  EXPECT_TRUE(in.ok());
  EXPECT_FALSE(opt.has_value());
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(sec.has_value());
}

TEST(JsonDecoder, NotAnObject) {
  const auto doc = parse("[1]");
  ASSERT_TRUE(doc.has_value());
  std::string s = "keep";
  Decoder in(*doc, "doc");
  // A document that is not an object fails, and no field is touched.
  in.field("s", s);
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(s, "keep");
}

// A document of null: refused by default, an object without keys when the
// caller says null stands for empty. Nothing else changes meaning.
TEST(JsonDecoder, NullAsEmpty) {
  struct Case {
    const char* text;
    Decoder::Null null;
    bool ok;
  };
  // With Null::Empty only null becomes an empty object; arrays, strings and numbers still fail. In
  // every case the absent fields keep their values.
  const std::vector<Case> cases = {
      {"null", Decoder::Null::Refused, false}, {"null", Decoder::Null::Empty, true},
      {"[]", Decoder::Null::Empty, false},     {"\"x\"", Decoder::Null::Empty, false},
      {"0", Decoder::Null::Empty, false},      {"{}", Decoder::Null::Empty, true},
  };
  for (const auto& c : cases) {
    const auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    std::string s = "keep";
    std::vector<std::string> list = {"kept"};
    std::optional<std::vector<std::string>> opt = std::vector<std::string>{"kept"};
    Decoder in(*doc, "doc", c.null);
    in.field("s", s).field("list", list).field("opt", opt);
    EXPECT_EQ(in.ok(), c.ok) << c.text;
    EXPECT_EQ(s, "keep") << c.text;
    EXPECT_EQ(list, std::vector<std::string>{"kept"}) << c.text;
    EXPECT_TRUE(opt.has_value()) << c.text;
  }
  const auto doc = parse("null");
  EXPECT_EQ(Decoder(*doc, "doc").error()->message(), "json: cannot decode null into doc (want object)");
}

}  // namespace
}  // namespace bw::json
