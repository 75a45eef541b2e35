/*
 * Feeds JSON text to parse and compares either the resulting nodes or the full error text, its
 * line and column included. A second layer, Fields and the get_ functions, reads typed values out
 * of those nodes and reports failures with the position the node kept. The writing side is checked
 * as exact output of compact and pretty.
 */
#include "core/src/json.h"

#include <gtest/gtest.h>

namespace kv::json {
namespace KV_UNITY_ID {

struct ParseCase {
  // A std::string rather than a char pointer, because two inputs hold a NUL byte and need their
  // length given.
  std::string input;
  std::string error;  // empty: must parse
};

TEST(JsonParse, FailuresNameTheProblemAndItsPlace) {
  const std::vector<ParseCase> cases = {
      {"{\"a\":1}", ""},
      {"  [1, 2]  \n", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {"[1,\n2\n,1e400]", ""},
      {"[1,\n2\n,1e400", "EOF while parsing a list at line 3 column 6"},
      {"[\n1e400 x]", "expected `,` or `]` at line 2 column 7"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().to_string(), c.error) << c.input;
    }
  }
}

TEST(JsonParse, DepthLimitRefusesThe128thLevel) {
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')).ok());
  // The error sits at column 128, the 128th opening bracket, so parsing stops on the way in and
  // never reaches the closing ones.
  auto deep = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, KeepsDuplicatesPositionsAndExactIntegers) {
  auto r = parse("{\"a\":18446744073709551615,\n\"b\":-9223372036854775808,\"a\":1.5,\"c\":18446744073709551616}");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Node& n = *r;
  ASSERT_EQ(n.members.size(), 4u);
  EXPECT_EQ(n.members[0].value.type, Node::Type::Unsigned);
  EXPECT_EQ(n.members[0].value.u64, 18446744073709551615ull);
  // The end is the value's last character: five characters of {"a": and then twenty digits make
  // column 25.
  EXPECT_EQ(n.members[0].value.end.column, 25u);
  EXPECT_EQ(n.members[1].value.i64, INT64_MIN);
  EXPECT_EQ(n.members[1].value.end.line, 2u);
  EXPECT_EQ(n.members[3].value.type, Node::Type::Float);  // too large for 64 bits
  // The node's type is Float, but the message still calls it an integer and gives its digits.
  EXPECT_EQ(get_u64(n.members[3].value).error().to_string(),
            "invalid value: integer `18446744073709551616`, expected u64 at line 2 column 57");
  EXPECT_EQ(n.count("a"), 2u);
  // With duplicates kept, find returns the last one: 1.5, not the large integer that came first.
  EXPECT_EQ(n.find("a")->f64, 1.5);

  // The strict option fails at the closing quote of the second key, column 10, before its value is
  // read.
  auto strict = parse("{\"a\":1,\"a\":2}", ParseOptions{.refuse_duplicate_keys = true});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().to_string(), "duplicate key `a` at line 1 column 10");
}

TEST(JsonTyped, FieldsAndNumbersFailLikeTypedRecords) {
  struct Case {
    std::string input;
    std::string expect;  // value as text, or the error
  };
  // Takes the whole path of a typed read, from parse through Fields::of and required to get_u32,
  // and returns the text of the first step that fails.
  auto read_u32 = [](const std::string& text) -> std::string {
    auto root = parse(text);
    if (!root) return root.error().to_string();
    auto fields = Fields::of(*root, "struct X");
    if (!fields) return fields.error().to_string();
    auto node = fields->required("n");
    if (!node) return node.error().to_string();
    auto v = get_u32(**node);
    if (!v) return v.error().to_string();
    return std::to_string(*v);
  };
  // The unknown field x is skipped whole, nested values included. 1.0 is refused although it is a
  // whole number, and a missing field is reported at the closing brace, since only there is it
  // known to be missing.
  const std::vector<Case> cases = {
      {R"({"n":4294967295})", "4294967295"},
      {R"({"x":[1,{}],"n":7})", "7"},
      {R"({"n":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"n":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"n":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {R"({"n":1,"n":2})", "duplicate field `n` at line 1 column 10"},
      {R"({"m":1})", "missing field `n` at line 1 column 7"},
      {R"([1])", "invalid type: sequence, expected struct X at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_u32(c.input), c.expect) << c.input;
}

TEST(JsonWrite, CompactAndPrettyForms) {
  Json v = Json::object();
  v["relay"] = std::string("a\"\\/\b\t\n\f\r\x01\x1f\xc3\xa9");
  v["keep"] = true;
  // Members come out in the order they were added, relay before keep, not sorted.
  EXPECT_EQ(compact(v), "{\"relay\":\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\",\"keep\":true}");
  Json s = Json::object();
  s["keep_awake_while_sharing"] = false;
  s["relay"] = "n0";
  EXPECT_EQ(pretty(s), "{\n  \"keep_awake_while_sharing\": false,\n  \"relay\": \"n0\"\n}");
  // There is no final newline; the settings tests expect the same 56 bytes for their saved file.
  EXPECT_EQ(pretty(s).size(), 56u);
}

}  // namespace
}  // namespace kv::json
