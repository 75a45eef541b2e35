#pragma once
// JSON for the whole program.
//
// Writing goes through nlohmann's ordered_json: `compact` for wire messages,
// `pretty` for saved records (2-space indent, no final line break).
//
// Reading is strict and positional. nlohmann's SAX parser drives it; `stream`
// hands the events of one value straight to a `Sink`, which reads what it wants
// into a record and lets the rest pass without storing it, so reading takes memory
// in proportion to what is kept. `parse` builds a tree of `Node`s that keeps every
// object member in order (duplicates included) and the position where each value
// ended, for records read from our own files. Typed readers refuse duplicates,
// report missing fields and name the place of a problem as " at line L column C".
//
// The text must be exactly one value surrounded by white space: a byte-order mark
// or a NUL byte is refused like any other stray character.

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
  double f64 = 0;    // Float (fraction, exponent, or an integer too large for 64 bits);
                     // infinite for a number too large for a double
  std::string text;  // String; for Float the number as written
  std::vector<Node> items;       // Array
  std::vector<Member> members;   // Object, in order, duplicates kept
  Pos end;                       // just after the value's last character

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  // A number written without fraction or exponent that does not fit 64 bits.
  bool is_big_integer() const;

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

// Receives the events of one JSON value from `stream`. A sink that refuses
// something returns the failure's text without a place; `stream` notes where it
// happened and lets the rest of the text pass unread.
class Sink {
 public:
  virtual ~Sink() = default;

  // A value that is neither object nor array; its `text` may be moved from.
  // Refused by default, as are objects and arrays.
  virtual Status scalar(Node& value);
  // An object opens; `member` then chooses the sink of each member's value
  // (null: the value is skipped unread) and `end` follows the closing brace.
  virtual Status begin_object();
  virtual Result<Sink*> member(std::string& key, Pos key_end);
  // An array opens; `element` chooses the sink of each element in turn.
  virtual Status begin_array();
  virtual Result<Sink*> element();
  virtual Status end(Pos end);

  // What the sink reads, for "invalid type: {}, expected {}".
  virtual std::string expected() const { return "a value"; }
};

struct Streamed {
  std::optional<Error> refusal;  // the first thing a sink refused, without its place
  Pos refused_at;                // where it refused it
  Pos end;                       // just after the whole value
};

// Reads exactly one JSON value into `root`. Syntax failures come back as errors
// with their place; they win over a refusal made earlier in the value, which is
// returned in `Streamed` once the value is complete (before anything after it is
// looked at).
Result<Streamed> stream(std::string_view text, Sink& root, const ParseOptions& options = {});

// Failure texts without a place, as sinks return them.
Error refusal(std::string text);
Error type_refusal(const Node& node, std::string_view expected);
Error value_refusal(const Node& node, std::string_view expected);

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
// The same checks with failures without a place, for sinks.
Result<uint64_t> unsigned_value(const Node& node, uint64_t max, std::string_view name);
Result<int64_t> signed_value(const Node& node, int64_t min, int64_t max, std::string_view name);
Result<double> float_value(const Node& node);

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
