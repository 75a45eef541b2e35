#include "core/src/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

namespace kv::json {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string at(Pos pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& m : members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

size_t Node::count(std::string_view key) const {
  size_t n = 0;
  for (const auto& m : members) n += m.key == key;
  return n;
}

namespace {

std::string float_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// serde-style quoting of a string inside a message.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Node::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return "integer `" + std::to_string(u64) + "`";
    case Type::Negative: return "integer `" + std::to_string(i64) + "`";
    case Type::Float: return "floating point `" + float_text(f64) + "`";
    case Type::String: return "string " + quote_text(text);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

Json Node::to_json() const {
  switch (type) {
    case Type::Null: return nullptr;
    case Type::Bool: return boolean;
    case Type::Unsigned: return u64;
    case Type::Negative: return i64;
    case Type::Float: return f64;
    case Type::String: return text;
    case Type::Array: {
      Json a = Json::array();
      for (const auto& item : items) a.push_back(item.to_json());
      return a;
    }
    case Type::Object: {
      Json o = Json::object();
      for (const auto& m : members) o[m.key] = m.value.to_json();
      return o;
    }
  }
  return nullptr;
}

namespace {

// Tracks the line and column of every character the parser takes.
struct Cursor {
  const char* p = nullptr;
  const char* end = nullptr;
  Pos pos;           // after the last character taken
  Pos before_last;   // before the last character taken
  bool last_read_was_eof = false;

  void take() {
    before_last = pos;
    if (*p == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
    ++p;
    last_read_was_eof = false;
  }
};

// An input iterator over the text that moves the shared cursor; nlohmann's
// iterator adapter reads one character at a time through it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(Cursor* c, bool is_end) : c_(c), is_end_(is_end) {}

  reference operator*() const { return *c_->p; }
  CountingIterator& operator++() {
    c_->take();
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    // Only ever compared against the end iterator.
    const Cursor* c = a.c_ ? a.c_ : b.c_;
    bool a_end = a.is_end_ || (a.c_ && a.c_->p == a.c_->end);
    bool b_end = b.is_end_ || (b.c_ && b.c_->p == b.c_->end);
    bool eq = a_end == b_end;
    if (a_end && b_end && c) const_cast<Cursor*>(c)->last_read_was_eof = true;
    return eq;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return !(a == b); }

 private:
  Cursor* c_ = nullptr;
  bool is_end_ = false;
};

class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(Cursor* cursor, const ParseOptions& options) : c_(cursor), options_(options) {}

  bool null() override { return value(Node{}, false); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = v;
    return value(std::move(n), false);
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    if (v < 0) {
      n.type = Node::Type::Negative;
      n.i64 = v;
    } else {
      n.type = Node::Type::Unsigned;
      n.u64 = static_cast<uint64_t>(v);
    }
    return value(std::move(n), true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.type = Node::Type::Unsigned;
    n.u64 = v;
    return value(std::move(n), true);
  }
  bool number_float(number_float_t v, const string_t& s) override {
    Node n;
    n.type = Node::Type::Float;
    n.f64 = v;
    n.text = s;
    return value(std::move(n), true);
  }
  bool string(string_t& v) override {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(v);
    return value(std::move(n), false);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  bool key(string_t& k) override {
    Node& obj = stack_.back();
    if (options_.refuse_duplicate_keys && obj.count(k) > 0) {
      error_ = error_at("duplicate key `" + k + "`", c_->pos);
      return false;
    }
    obj.members.push_back(Member{std::move(k), c_->pos, Node{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = translate(ex.what());
    return false;
  }

  bool done() const { return done_; }
  Node take_root() { return std::move(root_); }
  std::optional<Error> take_error() { return std::move(error_); }

 private:
  bool open(Node::Type type) {
    if (stack_.size() + 1 > options_.max_depth) {
      error_ = error_at("recursion limit exceeded", c_->pos);
      return false;
    }
    Node n;
    n.type = type;
    stack_.push_back(std::move(n));
    return true;
  }

  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    n.end = c_->pos;
    return place(std::move(n));
  }

  bool value(Node n, bool is_number) {
    // A number is only known to end once the character after it was read (and put back).
    n.end = (is_number && !c_->last_read_was_eof) ? c_->before_last : c_->pos;
    return place(std::move(n));
  }

  bool place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& parent = stack_.back();
    if (parent.type == Node::Type::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.back().value = std::move(n);
    }
    return true;
  }

  // Turns nlohmann's parse error into the texts the rest of the program expects.
  // End-of-input errors are placed where the text ended; others on the offending
  // character, as nlohmann reports it ("... at line L, column C: ...").
  Error translate(std::string_view what) {
    Pos pos = c_->pos;
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (auto i = what.find("at line "); i != std::string_view::npos) {
      unsigned long line = 0, column = 0;
      if (std::sscanf(std::string(what.substr(i)).c_str(), "at line %lu, column %lu", &line, &column) == 2) {
        pos = Pos{line, column};
      }
    }
    if (done_) return error_at("trailing characters", pos);
    const char* inside = "a value";
    if (!stack_.empty()) inside = stack_.back().type == Node::Type::Object ? "an object" : "a list";
    if (has("missing closing quote")) return error_at("EOF while parsing a string", c_->pos);
    if (has("unexpected end of input")) return error_at(std::string("EOF while parsing ") + inside, c_->pos);
    if (has("control character")) return error_at("control character (\\u0000-\\u001F) found while parsing a string", pos);
    if (has("surrogate")) return error_at("lone leading surrogate in hex escape", pos);
    if (has("ill-formed UTF-8")) return error_at("invalid unicode code point", pos);
    if (has("invalid string")) return error_at("invalid escape", pos);
    if (has("invalid number")) return error_at("invalid number", pos);
    bool closer = has("unexpected '}'") || has("unexpected ']'");
    if (has("while parsing object key")) return error_at(closer ? "trailing comma" : "key must be a string", pos);
    if (has("while parsing object separator")) return error_at("expected `:`", pos);
    if (has("while parsing object")) return error_at("expected `,` or `}`", pos);
    if (has("while parsing array")) return error_at("expected `,` or `]`", pos);
    if (closer && !stack_.empty()) return error_at("trailing comma", pos);
    return error_at("expected value", pos);
  }

  Cursor* c_;
  const ParseOptions& options_;
  std::vector<Node> stack_;
  Node root_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<Node> parse(std::string_view text, const ParseOptions& options) {
  Cursor cursor;
  cursor.p = text.data();
  cursor.end = text.data() + text.size();
  Builder builder(&cursor, options);
  bool ok = Json::sax_parse(CountingIterator(&cursor, false), CountingIterator(&cursor, true), &builder,
                            nlohmann::detail::input_format_t::json, true, false);
  if (auto err = builder.take_error()) return std::move(*err);
  if (!ok || !builder.done()) return error_at("EOF while parsing a value", cursor.pos);
  return builder.take_root();
}

Error error_at(std::string message, Pos pos) { return Error(message + at(pos), ErrorKind::InvalidData); }

Error invalid_type(const Node& node, std::string_view expected) {
  return error_at("invalid type: " + node.describe() + ", expected " + std::string(expected), node.end);
}

Error invalid_value(const Node& node, std::string_view expected) {
  return error_at("invalid value: " + node.describe() + ", expected " + std::string(expected), node.end);
}

Error invalid_length(size_t length, std::string_view expected, Pos pos) {
  return error_at("invalid length " + std::to_string(length) + ", expected " + std::string(expected), pos);
}

Error missing_field(std::string_view name, Pos pos) {
  return error_at("missing field `" + std::string(name) + "`", pos);
}

Error duplicate_field(std::string_view name, Pos pos) {
  return error_at("duplicate field `" + std::string(name) + "`", pos);
}

Result<bool> get_bool(const Node& node) {
  if (node.type != Node::Type::Bool) return invalid_type(node, "a boolean");
  return node.boolean;
}

Result<std::string> get_string(const Node& node) {
  if (node.type != Node::Type::String) return invalid_type(node, "a string");
  return node.text;
}

namespace {
template <class T>
Result<T> get_unsigned(const Node& node, std::string_view name) {
  if (node.type == Node::Type::Unsigned) {
    if (node.u64 > std::numeric_limits<T>::max()) return invalid_value(node, name);
    return static_cast<T>(node.u64);
  }
  if (node.type == Node::Type::Negative) return invalid_value(node, name);
  return invalid_type(node, name);
}

template <class T>
Result<T> get_signed(const Node& node, std::string_view name) {
  if (node.type == Node::Type::Unsigned) {
    if (node.u64 > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(node, name);
    return static_cast<T>(node.u64);
  }
  if (node.type == Node::Type::Negative) {
    if (node.i64 < std::numeric_limits<T>::min()) return invalid_value(node, name);
    return static_cast<T>(node.i64);
  }
  return invalid_type(node, name);
}
}  // namespace

Result<uint64_t> get_u64(const Node& node) { return get_unsigned<uint64_t>(node, "u64"); }
Result<uint32_t> get_u32(const Node& node) { return get_unsigned<uint32_t>(node, "u32"); }
Result<uint16_t> get_u16(const Node& node) { return get_unsigned<uint16_t>(node, "u16"); }
Result<uint8_t> get_u8(const Node& node) { return get_unsigned<uint8_t>(node, "u8"); }
Result<int64_t> get_i64(const Node& node) { return get_signed<int64_t>(node, "i64"); }
Result<int32_t> get_i32(const Node& node) { return get_signed<int32_t>(node, "i32"); }

Result<double> get_f64(const Node& node) {
  switch (node.type) {
    case Node::Type::Float: return node.f64;
    case Node::Type::Unsigned: return static_cast<double>(node.u64);
    case Node::Type::Negative: return static_cast<double>(node.i64);
    default: return invalid_type(node, "f64");
  }
}

Result<Fields> Fields::of(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Object) return invalid_type(node, what);
  return Fields(&node);
}

Result<const Node*> Fields::optional(std::string_view name) const {
  const Node* found = nullptr;
  for (const auto& m : node_->members) {
    if (m.key != name) continue;
    if (found) return duplicate_field(name, m.key_end);
    found = &m.value;
  }
  return found;
}

Result<const Node*> Fields::required(std::string_view name) const {
  KV_TRY(const Node* found, optional(name));
  if (!found) return missing_field(name, node_->end);
  return found;
}

}  // namespace kv::json
