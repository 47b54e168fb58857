/*
 * Tests the JSON layer through its public calls: write and writeIndented turn a Value into compact
 * or two-space-indented text, parse and parseShallow read text back, and toValue, decode and
 * writeTyped work on structs that list their keys in a static fields template. Each fields
 * template calls the visitor once per key, in order, with an optional kOmitEmpty flag, and the
 * same structs go through both encoding and decoding. The cases pin exact bytes for escaping, key
 * order, omission of empty fields, number text kept as read, duplicate keys and case-insensitive
 * key matching on decode.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace bridge::json {
namespace {

// The two strings are declared out of alphabetical order, so the written output shows that records
// keep declaration order; a is left out while empty because of kOmitEmpty.
struct Inner {
  std::string b;
  std::string a;
  // Self is a template parameter, so the same field list can be given a const object when writing
  // or a mutable one when decoding.
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("b", self.b);
    v("a", self.a, kOmitEmpty);
  }
};

// One field of each kind the mapping handles: optional record, integer, optional integer, bool,
// list, string-keyed map, string and raw Value. by_name and name have no kOmitEmpty, so they are
// written even when empty.
struct Outer {
  std::optional<Inner> ref;
  std::int64_t count = 0;
  std::optional<std::int64_t> code;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, Inner> byName;
  std::string name;
  Value extra;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("ref", self.ref, kOmitEmpty);
    v("count", self.count, kOmitEmpty);
    v("code", self.code, kOmitEmpty);
    v("flag", self.flag, kOmitEmpty);
    v("list", self.list, kOmitEmpty);
    v("by_name", self.byName);
    v("name", self.name);
    v("extra", self.extra, kOmitEmpty);
  }
};

// Two keys that differ only in case, used to check that an exact key match wins over a case-folded
// one when decoding.
struct Two {
  std::string lower;
  std::string upper;
  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("id", self.lower);
    v("ID", self.upper);
  }
};

// On failure this records a test failure with the error text and returns an empty string, so a
// broken case shows up as a mismatch instead of a crash.
std::string compact(const Value& v) {
  Result<std::string> out = write(v);
  EXPECT_TRUE(out) << out.error().text();
  return out ? *out : "";
}

TEST(JsonWriter, EscapesExactlyAsTheFilesNeed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
      {"/ é 中", "\"/ é 中\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compact(Value::string(c.in)), c.out) << c.in;
}

TEST(JsonWriter, RecordsKeepOrderMapsSortAndEmptyFieldsAreOmitted) {
  Outer outer;
  outer.name = "n";
  outer.code = 0;  // present zero is written; absent is omitted
  // Inserted in reverse; std::map keeps keys in byte order, so Alpha is written first.
  outer.byName["zeta"] = Inner{"1", ""};
  outer.byName["Alpha"] = Inner{"2", "x"};
  // count, flag, list, ref and extra are empty with kOmitEmpty and vanish; by_name and name stay;
  // inside zeta the empty a is dropped while b is kept.
  EXPECT_EQ(compact(toValue(outer)),
            R"({"code":0,"by_name":{"Alpha":{"b":"2","a":"x"},"zeta":{"b":"1"}},"name":"n"})");

  // Indented form: two spaces per level, a space after each colon, and no trailing newline.
  Result<std::string> indented = writeIndented(toValue(outer));
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented,
            "{\n  \"code\": 0,\n  \"by_name\": {\n    \"Alpha\": {\n      \"b\": \"2\",\n"
            "      \"a\": \"x\"\n    },\n    \"zeta\": {\n      \"b\": \"1\"\n    }\n  },\n"
            "  \"name\": \"n\"\n}");
}

TEST(JsonWriter, IndentsEmptyContainersAndRawValues) {
  Value v = Value::record();
  v.set("empty_map", Value::map());
  v.set("empty_list", Value::array());
  // Raw text is re-read and written normalised: whitespace dropped, keys kept in their raw order
  // (z before a), the number text 2.50 unchanged, and string content escaped like any other
  // string.
  v.set("raw", Value::raw(" { \"z\" : [1 , 2.50] , \"a\" : \"<x y>\" } "));
  EXPECT_EQ(compact(v),
            R"({"empty_map":{},"empty_list":[],"raw":{"z":[1,2.50],"a":"\u003cx y\u003e"}})");
  Result<std::string> indented = writeIndented(v);
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented,
            "{\n  \"empty_map\": {},\n  \"empty_list\": [],\n  \"raw\": {\n    \"z\": [\n"
            "      1,\n      2.50\n    ],\n    \"a\": \"\\u003cx y\\u003e\"\n  }\n}");
  // Raw text that is not valid JSON makes write fail instead of emitting it.
  EXPECT_FALSE(write(Value::raw("{oops")));
}

TEST(JsonReader, KeepsNumberLiteralsAndParsedObjectsWriteSorted) {
  // Key b appears twice and its later value 7 replaces 1.50e3; the 20-digit integer and -0 come
  // through because number literals are kept as text, and output puts a before b.
  Result<Value> v =
      parse(R"( {"b": 1.50e3, "a": [12345678901234567890, -0, true, null], "b": 7} )");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(compact(*v), R"({"a":[12345678901234567890,-0,true,null],"b":7})");
  // A bare number is a whole document and keeps its literal, trailing zero and exponent included.
  EXPECT_EQ(compact(*parse("1.50e3")), "1.50e3");
}

TEST(JsonReader, RejectsBrokenDocumentsAndRepairsInvalidUTF8) {
  // Empty input, an unclosed object, a trailing comma, trailing text, a cut-short literal and an
  // unknown escape must each fail.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\x\""}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // An invalid byte inside a string does not fail the parse; it becomes the three-byte UTF-8
  // replacement character.
  Result<Value> repaired = parse("\"a\xff\"");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->text(), "a\xEF\xBF\xBD");
  // 5000 nested arrays must still parse.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(parse(deep));
}

TEST(JsonRecords, DecodeFollowsTheReadingRules) {
  Outer outer;
  outer.name = "keep";
  // COUNT and count both match the count field without regard to case; Name is null; the unknown
  // key is skipped; A inside by_name folds onto a.
  Error err = decode(R"({"COUNT": 3, "count": 4, "Name": null, "flag": true, "unknown": {"x": 1},
                         "ref": {"b": "x"}, "by_name": {"k": {"A": "fold"}}, "extra": [1.0]})",
                     outer);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(outer.count, 4);  // the last matching key wins
  Outer negative;
  // The int64 minimum must be accepted, and a negative value fills the optional code.
  ASSERT_FALSE(decode(R"({"count": -9223372036854775808, "code": -1})", negative));
  EXPECT_EQ(negative.count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(negative.code, -1);
  EXPECT_EQ(outer.name, "keep");  // null leaves the default
  EXPECT_TRUE(outer.flag);
  ASSERT_TRUE(outer.ref);
  EXPECT_EQ(outer.ref->b, "x");
  EXPECT_EQ(outer.byName["k"].a, "fold");  // case-insensitive match
  EXPECT_EQ(compact(outer.extra), "[1.0]");

  // Each must fail: the integer rejects a fraction, an exponent, a string and a value past the
  // int64 maximum; string and bool fields reject other types; list rejects an object; the top
  // level must be an object.
  for (const char* bad : {R"({"count": 1.0})", R"({"count": "1"})", R"({"count": 1e2})",
                          R"({"count": 9223372036854775808})", R"({"name": 5})",
                          R"({"flag": "true"})", R"({"list": {}})", R"([])"}) {
    Outer target;
    EXPECT_TRUE(decode(bad, target)) << bad;
  }
}

TEST(JsonRecords, AnExactKeyIsNotTakenByAFoldedOne) {
  Two two;
  // ID would also fold-match id and comes first, yet each key lands in its exact-case field.
  ASSERT_FALSE(decode(R"({"ID": "u", "id": "l"})", two));
  EXPECT_EQ(two.lower, "l");
  EXPECT_EQ(two.upper, "u");
}

}  // namespace
}  // namespace bridge::json

namespace bridge::json {
namespace {

// writeTyped writes straight from the struct; for a filled and an all-default Outer, and for a
// nested map of vectors, its bytes must equal writing the toValue tree, compact for false and
// indented for true.
TEST(JsonTextWriter, WritesTheSameBytesAsTheValueWriters) {
  Outer outer;
  outer.name = "a<b";
  outer.code = -3;
  outer.flag = true;
  outer.list = {"x", "y\n"};
  outer.ref = Inner{"", ""};
  outer.byName["zeta"] = Inner{"1", ""};
  outer.byName["Alpha"] = Inner{"2", "x"};
  outer.extra = *parse(R"({"z": [1.50, {}], "a": []})");
  Outer empty;
  for (const Outer* o : {&outer, &empty}) {
    Value tree = toValue(*o);
    EXPECT_EQ(*writeTyped(*o, false), *write(tree));
    EXPECT_EQ(*writeTyped(*o, true), *writeIndented(tree));
  }
  std::map<std::string, std::vector<Inner>> nested{{"k", {Inner{"b", "a"}}}, {"e", {}}};
  EXPECT_EQ(*writeTyped(nested, true), *writeIndented(toValue(nested)));
  // An unparsable raw extra must make writeTyped fail, as write does.
  Outer broken;
  broken.extra = Value::raw("{");
  EXPECT_FALSE(writeTyped(broken, true));
}

TEST(JsonReader, ManyDuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  std::string text = "{";
  // Forty entries cycle through k0 to k19, then k0 gets 99; the object keeps 20 members in
  // first-seen order, k0 holding 99 and k19 its later value 39.
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  text += "\"k0\":99}";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 20u);
  EXPECT_EQ(v->members()[0].key, "k0");
  EXPECT_EQ(v->members()[0].value.text(), "99");
  EXPECT_EQ(v->members()[19].value.text(), "39");
}

TEST(JsonReader, ShallowParseKeepsEachPartsExactText) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // key (empty in arrays), text
  };
  // Only the top level is split: each value is its exact source slice with inner spacing kept,
  // duplicate keys are all kept in order, strings keep their quotes and escapes, and keys are
  // unescaped.
  const Case cases[] = {
      {R"( { "b" : {"y":1, "x":[2,{}]} , "a":null,"b":"]}\"\\" ,"\u00e9":-1.50e3 } )",
       {{"b", R"({"y":1, "x":[2,{}]})"}, {"a", "null"}, {"b", R"("]}\"\\")"}, {"é", "-1.50e3"}}},
      {R"([ {"z":1,"z":2} ,"[",true,[ [] ] ])",
       {{"", R"({"z":1,"z":2})"}, {"", R"("[")"}, {"", "true"}, {"", "[ [] ]"}}},
      {"{}", {}},
      {" [ ] ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> shallow = parseShallow(c.text);
    ASSERT_TRUE(shallow.ok()) << shallow.error().text();
    std::vector<std::pair<std::string, std::string>> got;
    if (shallow->isObject()) {
      for (const Member& m : shallow->members())
        got.emplace_back(m.key, m.value.text());
    } else {
      ASSERT_TRUE(shallow->isArray());
      for (const Value& item : shallow->items())
        got.emplace_back("", item.text());
    }
    EXPECT_EQ(got, c.members);
  }
  // A scalar document parses to a plain Value.
  EXPECT_EQ(*parseShallow(" 12 "), Value::number("12"));
  EXPECT_TRUE(parseShallow("null")->isNull());
  // Nested parts are kept as text, yet a malformed one, or text after the document, still fails.
  EXPECT_FALSE(parseShallow(R"({"a":[1,}")").ok());
  EXPECT_FALSE(parseShallow(R"({"a":1} x)").ok());
}

}  // namespace
}  // namespace bridge::json
