/*
 * Checks the JSON encoder and reader: string escaping, JsonWriter layout, parsing a whole text or
 * only its first value, ObjectReader key matching and type checks, and FirstValueScanner fed in
 * pieces.
 */
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace drovik::base {
namespace {

std::string encodeString(const std::string& s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xffok", R"("ok\ufffdok")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // each invalid byte on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xe6\x97\xa5\xe2\x82\xac", "\"\xe6\x97\xa5\xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.want) << c.in;
}

// No spaces are written. An absent optional list or map prints null while an empty one prints []
// or {}, and map keys come out in byte order, so "B" precedes "a".
TEST(JsonWriter, CompactLayoutWithCommas) {
  JsonWriter w;
  w.beginObject();
  w.key("a").integer(-5);
  w.key("b").beginArray().string("x").boolean(true).null().endArray();
  w.key("c").beginObject().endObject();
  w.key("d").stringList(std::optional<std::vector<std::string>>());
  w.key("e").stringList(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  w.key("f").stringMap(std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"a", "3"}});
  w.key("g").stringMap(std::nullopt);
  w.endObject();
  EXPECT_EQ(
      w.str(),
      R"({"a":-5,"b":["x",true,null],"c":{},"d":null,"e":[],"f":{"B":"1","a":"3","b":"2"},"g":null})");
}

TEST(JsonWriter, CompositeKeys) {
  EXPECT_EQ(jsonStringArray({"s1", "pkg", "1.2.3"}), R"(["s1","pkg","1.2.3"])");
  // The quoted strings take 4, 5 and 7 bytes; with two brackets and two commas and no spaces the
  // result is 20 bytes.
  EXPECT_EQ(jsonStringArray({"s1", "pkg", "1.2.3"}).size(), 20u);
  EXPECT_EQ(jsonStringArray({"a\"", "<", ""}), R"(["a\"","\u003c",""])");
}

TEST(JsonWriter, Times) {
  EXPECT_EQ(JsonWriter().time(kZeroTime).str(), R"("0001-01-01T00:00:00Z")");
}

struct Rec {
  std::string s;
  int64_t n = 0;
  bool b = false;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::string>> map;
};

// Binds one parsed object to Rec's fields through ObjectReader's chained calls, then returns
// whatever error the reader holds; a parse failure returns before any field is read.
Error readRec(std::string_view text, Rec& r) {
  Result<Json> j = parseJson(text);
  if (!j) return j.error();
  ObjectReader rd(*j, "Rec");
  rd.str("name", r.s)
      .i64("count", r.n)
      .boolean("on", r.b)
      .strList("list", r.list)
      .strMap("map", r.map);
  return rd.error();
}

// A key matches a field exactly or, failing that, without letter case; unknown keys such as
// "other" are ignored.
TEST(ObjectReader, MatchesKeysExactlyThenWithoutCase) {
  Rec r;
  ASSERT_TRUE(readRec(R"({"NAME":"x","Count":3,"ON":true,"other":1})", r).ok());
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.n, 3);
  EXPECT_TRUE(r.b);

  Rec later;  // keys are applied in input order: of two keys naming one field the later wins
  ASSERT_TRUE(readRec(R"({"Name":"first","NAME":"second"})", later).ok());
  EXPECT_EQ(later.s, "second");
}

// null leaves a field at its zero value and an optional list or map absent, whereas [] and {} set
// an empty one; a null document reads as an empty record.
TEST(ObjectReader, NullAndMissingLeaveZeroValues) {
  Rec r;
  ASSERT_TRUE(readRec(R"({"name":null,"count":null,"list":null,"map":null})", r).ok());
  EXPECT_EQ(r.s, "");
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.list.has_value());
  EXPECT_FALSE(r.map.has_value());
  Rec empty;
  ASSERT_TRUE(readRec(R"({"list":[],"map":{}})", empty).ok());
  ASSERT_TRUE(empty.list.has_value());
  EXPECT_TRUE(empty.list->empty());
  ASSERT_TRUE(empty.map.has_value());
  Rec nullRecord;
  EXPECT_TRUE(readRec("null", nullRecord).ok());
}

// Integers must be plain JSON integers within int64: 1.0 and 1e2 are refused, as are values one
// past either limit. Strings are never turned into numbers or booleans.
TEST(ObjectReader, WrongTypesAreErrors) {
  for (const char* text : {
           R"({"name":5})",
           R"({"count":"5"})",
           R"({"count":1.5})",
           R"({"count":1.0})",
           R"({"count":1e2})",
           R"({"count":9223372036854775808})",
           R"({"count":-9223372036854775809})",
           R"({"count":18446744073709551616})",
           R"({"on":"true"})",
           R"({"list":"a"})",
           R"({"list":[1]})",
           R"({"map":[]})",
           R"({"map":{"a":1}})",
           R"([])",
           R"("text")",
       }) {
    Rec r;
    EXPECT_FALSE(readRec(text, r).ok()) << text;
  }
  Rec limits;
  ASSERT_TRUE(readRec(R"({"count":9223372036854775807})", limits).ok());
  EXPECT_EQ(limits.n, INT64_MAX);
  ASSERT_TRUE(readRec(R"({"count":-9223372036854775808})", limits).ok());
  EXPECT_EQ(limits.n, INT64_MIN);
}

// parseJson allows white space around a single value only; parseFirstJsonValue stops after the
// first complete value and ignores what follows, but that value must still be complete.
TEST(ParseJson, WholeTextMustBeOneValue) {
  EXPECT_TRUE(parseJson(" {\"a\":1} \n"));
  EXPECT_FALSE(parseJson("{\"a\":1} x"));
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("\xEF\xBB\xBF{}"));  // a byte order mark is not white space
  const auto first = parseFirstJsonValue("{\"a\":1} trailing garbage");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(parseFirstJsonValue("{\"a\":"));
}

// Where the first value ends must not depend on how the text is cut into pieces.
TEST(FirstValueScanner, EndsAtTheFirstValueHoweverTheTextArrives) {
  const struct {
    std::string text;
    size_t end;  // 0: never complete
  } cases[] = {
      {R"({"plans":[]}  )", 12},
      {R"(  [1,[2]],[3])", 9},
      {R"({"a":"}\"]"} x)", 12},
      {R"("a\"b" x)", 6},
      {"123 ", 4},  // a number ends at the white space after it
      {R"({"a":[)", 0},
  };
  // Each text is fed once whole and once a byte at a time; both scanners must agree on
  // completeness and on the end offset, which counts leading white space and, for a bare number,
  // the white space byte that ends it.
  for (const auto& c : cases) {
    FirstValueScanner whole;
    whole.feed(c.text);
    FirstValueScanner bytes;
    for (char ch : c.text) bytes.feed(std::string_view(&ch, 1));
    for (const FirstValueScanner* s : {&whole, &bytes}) {
      EXPECT_EQ(s->complete(), c.end != 0) << c.text;
      if (c.end != 0) {
        EXPECT_EQ(s->end(), c.end) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace drovik::base
