#pragma once
// JSON for the whole program.
//
// Writing goes through nlohmann's ordered_json: `compact` for wire messages,
// `pretty` for saved records (2-space indent, no final line break).
//
// Reading is strict and positional: `parse` gives a tree of `Node`s that keeps
// every object member in order (duplicates included) and the position where each
// value ended, so that typed readers can refuse duplicates, report missing fields
// and name the place of a problem as " at line L column C".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/error.h"

namespace kv::json {

using Json = nlohmann::ordered_json;

// Compact text: no white space; control characters escaped (\b \t \n \f \r, other
// ones as \u00xx), everything else (slash and non-ASCII included) as its UTF-8 bytes.
std::string compact(const Json& value);
// Saved-record text: 2-space indent, ": " after keys, no line break at the end.
std::string pretty(const Json& value);

// A place in the text: 1-based line, and the column of the last character read
// on that line (0 before the first character of a line).
struct Pos {
  size_t line = 1;
  size_t column = 0;
};

// " at line L column C".
std::string at(Pos pos);

struct Member;

class Node {
 public:
  enum class Type { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  uint64_t u64 = 0;  // Unsigned
  int64_t i64 = 0;   // Negative (any integer below zero)
  double f64 = 0;    // Float (fraction, exponent, or an integer too large for 64 bits)
  std::string text;  // String; for Float the number as written
  std::vector<Node> items;       // Array
  std::vector<Member> members;   // Object, in order, duplicates kept
  Pos end;                       // just after the value's last character

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }

  // The last member called `key`, or null.
  const Node* find(std::string_view key) const;
  // How many members are called `key`.
  size_t count(std::string_view key) const;

  // serde-style description of the value: `string "x"`, `integer `5``,
  // `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
  std::string describe() const;

  // As an nlohmann value (for a duplicated key the last one wins).
  Json to_json() const;
};

struct Member {
  std::string key;
  Pos key_end;  // just after the key's closing quote
  Node value;
};

struct ParseOptions {
  size_t max_depth = 127;          // arrays and objects nested deeper are refused
  bool refuse_duplicate_keys = false;  // "duplicate key `k`" when a key repeats in one object
};

// Parses exactly one JSON value surrounded only by white space. Failures carry
// texts such as "EOF while parsing an object at line 1 column 9",
// "trailing characters at line 1 column 3", "recursion limit exceeded at ...".
Result<Node> parse(std::string_view text, const ParseOptions& options = {});

// Typed reading of a parsed tree with serde-like failure texts, each ending in
// the position of the offending value.
Error error_at(std::string message, Pos pos);
Error invalid_type(const Node& node, std::string_view expected);
Error invalid_value(const Node& node, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected, Pos pos);
Error missing_field(std::string_view name, Pos pos);
Error duplicate_field(std::string_view name, Pos pos);

Result<bool> get_bool(const Node& node);
Result<std::string> get_string(const Node& node);
Result<uint64_t> get_u64(const Node& node);
Result<uint32_t> get_u32(const Node& node);
Result<uint16_t> get_u16(const Node& node);
Result<uint8_t> get_u8(const Node& node);
Result<int64_t> get_i64(const Node& node);
Result<int32_t> get_i32(const Node& node);
// Any JSON number (integers too) as a double.
Result<double> get_f64(const Node& node);

// Fields of one object, looked up by name the way a typed record reads them:
// a field given twice is "duplicate field `x`", a required one that is missing
// "missing field `x`" (at the end of the object). Other keys are ignored.
class Fields {
 public:
  // Fails with "invalid type: ..., expected `what`" when `node` is no object.
  static Result<Fields> of(const Node& node, std::string_view what);

  // The field's value, or null when missing. A null JSON value is returned as is.
  Result<const Node*> optional(std::string_view name) const;
  // The field's value; missing is an error. Null is returned as is.
  Result<const Node*> required(std::string_view name) const;

  const Node& node() const { return *node_; }

 private:
  explicit Fields(const Node* node) : node_(node) {}
  const Node* node_;
};

}  // namespace kv::json
