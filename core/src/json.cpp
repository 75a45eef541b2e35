/*
 * Reads JSON text by driving nlohmann's event parser through a cursor of its own, so that values
 * reach the caller with the line and column where they end. The function stream passes the events
 * to Sinks: a container's sink names the sink for each member or element, or null to skip it. The
 * function parse runs stream with a sink that fills Nodes, and the get_ functions and Fields read
 * typed values out of those Nodes. A sink's refusal doesn't stop the reading at once: the rest of
 * the outermost value is still checked, and a syntax error found there is reported instead.
 */
#include "core/src/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

namespace kv::json {

// With the replace handler, bytes that aren't valid UTF-8 are written as U+FFFD; nlohmann's
// default would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string at(Pos pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// With a repeated key the last one wins, as it does in to_json.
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
  // A whole number keeps a ".0" so that it reads as floating point: 3 gives "3.0". From 1e16 on,
  // the shortest form that reads back as the same value is used.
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

// nlohmann hands on an integer too large for 64 bits as a float with its digits as written, so
// 18446744073709551616 is recognised by having no point and no exponent.
bool Node::is_big_integer() const {
  return type == Type::Float && text.find_first_of(".eE") == std::string::npos;
}

std::string Node::describe() const {
  if (is_big_integer()) return "integer `" + text + "`";
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return "integer `" + std::to_string(u64) + "`";
    case Type::Negative: return "integer `" + std::to_string(i64) + "`";
    // An infinite value stands for a number too large for a double, so its text is shown as
    // written.
    case Type::Float: return "floating point `" + (std::isinf(f64) ? text : float_text(f64)) + "`";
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

// Where the parser is in the text. Lines are counted only when a place is asked
// for, from where the last count ended.
struct Cursor {
  const char* begin = nullptr;
  const char* p = nullptr;
  const char* end = nullptr;
  // Set when the parser asked for a character past the end. No look-ahead character was taken
  // then, which decides where a number ends.
  bool last_read_was_eof = false;

  void take() {
    ++p;
    last_read_was_eof = false;
  }

  // After the last character taken.
  Pos pos() { return pos_at(p); }
  // Before the last character taken.
  Pos before_last() { return pos_at(p > begin ? p - 1 : p); }

  // The place just after the characters before `q`: its line, and how many
  // characters of that line lie before `q`.
  Pos pos_at(const char* q) {
    // `q` may lie before the last counted line start by one line break at most, since the line
    // number goes back by just one.
    if (q < line_start_) {
      // Back across a line break (a number's look-ahead): find the line's start.
      --line_;
      const void* nl = q > begin ? memrchr(begin, '\n', static_cast<size_t>(q - begin)) : nullptr;
      line_start_ = nl ? static_cast<const char*>(nl) + 1 : begin;
      scanned_ = q;
    }
    while (scanned_ < q) {
      const void* nl = std::memchr(scanned_, '\n', static_cast<size_t>(q - scanned_));
      if (!nl) {
        scanned_ = q;
        break;
      }
      ++line_;
      line_start_ = scanned_ = static_cast<const char*>(nl) + 1;
    }
    // Columns count bytes, so a letter of two UTF-8 bytes moves the column by two.
    return Pos{line_, static_cast<size_t>(q - line_start_)};
  }

 private:
  const char* scanned_ = nullptr;
  const char* line_start_ = nullptr;
  size_t line_ = 1;

 public:
  void start(std::string_view text) {
    begin = p = scanned_ = line_start_ = text.data();
    end = text.data() + text.size();
  }
};

// nlohmann's lexer takes a NUL byte for the end of the text; the parser is shown
// another byte that no JSON text may hold there, so a NUL is refused in place.
constexpr char kNulStandIn = '\x01';

// An input iterator over the text that moves the shared cursor; nlohmann's
// iterator adapter reads one character at a time through it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(Cursor* c, bool is_end) : c_(c), is_end_(is_end) {}

  char operator*() const { return *c_->p == '\0' ? kNulStandIn : *c_->p; }
  CountingIterator& operator++() {
    c_->take();
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Besides comparing, this tells the cursor that the lexer reached the end: nlohmann's adapter
  // compares before each read, so two ends meeting mean that it asked for one more character. The
  // cast is allowed because the cursor itself isn't const.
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

// Numbers no double holds (1e400, or an integer of 400 digits) make nlohmann's
// parser stop. Such a text is read from a copy in which each of them is written
// as 0 padded with spaces to its length, so every place stays where it was; the
// reader then hands on the number as written, with an infinite value.
struct HugeNumbers {
  std::string text;                               // the copy
  std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each, in order
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of a number token's leading digit plus its written
// exponent: above 308 no double holds it.
bool overflows_double(std::string_view t) {
  // `t` must not be empty. `magnitude` ends up as the power of ten of the first nonzero digit: 250
  // gives 2, 0.004 gives -3.
  size_t i = t[0] == '-' ? 1 : 0;
  long magnitude = 0;
  bool seen_nonzero = false;
  long leading_fraction_zeros = 0;
  bool fraction = false;
  for (; i < t.size() && (digit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      fraction = true;
      continue;
    }
    if (!seen_nonzero) {
      if (t[i] != '0') {
        seen_nonzero = true;
      } else if (fraction) {
        ++leading_fraction_zeros;
      }
      if (!seen_nonzero) continue;
    }
    if (!fraction) ++magnitude;
  }
  if (!seen_nonzero) return false;
  magnitude = magnitude > 0 ? magnitude - 1 : -(leading_fraction_zeros + 1);
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && digit(t[i]); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  // Below 308 the number can't overflow, and stopping here also keeps tiny ones such as 1e-400
  // from being taken for huge, as from_chars may report both with the same code. 1e308 goes on and
  // fits; 1e309 goes on and doesn't.
  if (magnitude + exponent < 308) return false;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc::result_out_of_range;
}

// Finds the number tokens outside strings that no double holds.
std::optional<HugeNumbers> find_huge_numbers(std::string_view text) {
  // A quick look first: without a long digit run or an exponent there are none.
  size_t run = 0;
  // May be true without need, for example for "e1" within a string, which costs only the exact
  // scan below. 300 digits is under the 309 that an integer needs to overflow, and with a negative
  // exponent it needs even more.
  bool maybe = false;
  for (size_t i = 0; i < text.size() && !maybe; ++i) {
    char c = text[i];
    run = digit(c) ? run + 1 : 0;
    bool exponent = (c == 'e' || c == 'E') && i + 1 < text.size() && (digit(text[i + 1]) || text[i + 1] == '+');
    maybe = run >= 300 || exponent;
  }
  if (!maybe) return std::nullopt;
  HugeNumbers huge;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" doesn't end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!(digit(c) || c == '-')) continue;
    size_t j = i;
    while (j < text.size() && (digit(text[j]) || text[j] == '-' || text[j] == '+' || text[j] == '.' ||
                               text[j] == 'e' || text[j] == 'E')) {
      ++j;
    }
    if (overflows_double(text.substr(i, j - i))) huge.spans.emplace_back(i, j - i);
    i = j - 1;
  }
  if (huge.spans.empty()) return std::nullopt;
  huge.text = std::string(text);
  // 1e400 becomes 0 and four spaces, so the offsets of later spans still hold.
  for (auto [offset, length] : huge.spans) {
    huge.text.replace(offset, length, "0" + std::string(length - 1, ' '));
  }
  return huge;
}

// Turns nlohmann's events into calls on sinks; a method that returns false stops the parser. Each
// open container is in `kinds_`, and also either in `frames_` or counted in `skip_depth_`. As
// everything within a skipped container is skipped too, the skipped ones are always the innermost.
// A failure of the text goes to `error_` and a sink's to `refusal_`. After a refusal no sink is
// called any more, yet the events are followed until the outermost value ends.
class Streamer : public nlohmann::json_sax<Json> {
 public:
  Streamer(Cursor* cursor, Sink& root, const ParseOptions& options, std::string_view original,
           const HugeNumbers* huge)
      : c_(cursor), root_(root), options_(options), original_(original), huge_(huge) {}

  bool null() override { return scalar([](Node&) {}, false); }
  bool boolean(bool v) override {
    return scalar([v](Node& n) {
      n.type = Node::Type::Bool;
      n.boolean = v;
    }, false);
  }
  // nlohmann calls this for integers with a minus sign. -0 arrives as 0 and is filed as Unsigned,
  // so Negative holds just values below zero.
  bool number_integer(number_integer_t v) override {
    return scalar([v](Node& n) {
      if (v < 0) {
        n.type = Node::Type::Negative;
        n.i64 = v;
      } else {
        n.type = Node::Type::Unsigned;
        n.u64 = static_cast<uint64_t>(v);
      }
    }, true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([v](Node& n) {
      n.type = Node::Type::Unsigned;
      n.u64 = v;
    }, true);
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return scalar([&](Node& n) {
      n.type = Node::Type::Float;
      n.f64 = v;
      n.text = s;
    }, true);
  }
  bool string(string_t& v) override {
    return scalar([&](Node& n) {
      n.type = Node::Type::String;
      n.text = std::move(v);
    }, false);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (skipping() || refusal_) return true;
    auto chosen = frames_.back()->member(k, c_->pos());
    if (!chosen.ok()) {
      refuse(chosen.error(), c_->pos());
    } else {
      // May be null: the member's value is then skipped.
      pending_ = *chosen;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = translate(ex.what());
    return false;
  }

  bool done() const { return done_; }
  Streamed take_streamed() { return Streamed{std::move(refusal_), refused_at_, end_}; }
  std::optional<Error> take_error() { return std::move(error_); }

 private:
  bool skipping() const { return skip_depth_ > 0; }

  // The sink of the value that starts now, or null when it is skipped.
  Sink* target() {
    if (skipping() || refusal_) return nullptr;
    if (frames_.empty()) return root_taken_ ? nullptr : (root_taken_ = true, &root_);
    // Nothing is being skipped here, so the innermost open container is `frames_.back()`, and
    // `kinds_.back()` tells its kind.
    if (!kinds_.back()) {
      auto chosen = frames_.back()->element();
      if (!chosen.ok()) {
        refuse(chosen.error(), c_->pos());
        return nullptr;
      }
      return *chosen;
    }
    Sink* s = pending_;
    pending_ = nullptr;
    return s;
  }

  void refuse(const Error& e, Pos at) {
    // The first refusal stands; a later one would point at a place further on.
    if (refusal_) return;
    refusal_ = e;
    refused_at_ = at;
  }

  // `fill` sets the node's type and value, and runs only when a sink wants the node. For "12 " the
  // cursor stands after the space, so the end is one back, at column 2. For "12" at the end of the
  // text no character was read beyond it, so the cursor is already there.
  template <class Fill>
  bool scalar(Fill fill, bool is_number) {
    // A number is only known to end once the character after it was read (and put back).
    Pos end = (is_number && !c_->last_read_was_eof) ? c_->before_last() : c_->pos();
    // Asked before the sink is known, since a huge number in a skipped part must be counted off as
    // well.
    const HugeNumber* big = is_number ? huge_ended() : nullptr;
    Sink* s = target();
    if (s) {
      Node n;
      if (big) {
        // The copy holds a single 0 where the text has the whole number: in [1e400] the 0 ends at
        // column 2 and the number at 2 + 4 = 6.
        end.column += big->second - 1;
        n.type = Node::Type::Float;
        n.text = std::string(original_.substr(big->first, big->second));
        n.f64 = n.text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      } else {
        fill(n);
      }
      n.end = end;
      Status st = s->scalar(n);
      if (!st.ok()) refuse(st.error(), end);
    }
    return after_value(end);
  }

  using HugeNumber = std::pair<size_t, size_t>;
  // The huge number replaced by the "0" that just ended, if it was one.
  const HugeNumber* huge_ended() {
    if (!huge_ || next_huge_ >= huge_->spans.size()) return nullptr;
    size_t token_end = static_cast<size_t>(c_->p - c_->begin) - (c_->last_read_was_eof ? 0 : 1);
    // The spans are in text order, so only the next one can match. In [1e400] the span starts at
    // offset 1 and the 0 ends at offset 2.
    const HugeNumber& h = huge_->spans[next_huge_];
    if (h.first + 1 != token_end) return nullptr;
    ++next_huge_;
    return &h;
  }

  bool open(bool object) {
    // Checked before anything is pushed. Skipped containers count too, as `kinds_` holds them;
    // with a limit of 2, a third level is an error.
    if (kinds_.size() + 1 > options_.max_depth) {
      error_ = error_at("recursion limit exceeded", c_->pos());
      return false;
    }
    Sink* s = target();
    // Must come after target, which looks at the enclosing container and not at this one.
    kinds_.push_back(object);
    if (s) {
      Status st = object ? s->begin_object() : s->begin_array();
      if (!st.ok()) {
        refuse(st.error(), c_->pos());
        s = nullptr;
      }
    }
    if (s) {
      frames_.push_back(s);
    } else {
      ++skip_depth_;
    }
    return true;
  }

  bool close() {
    kinds_.pop_back();
    if (skipping()) {
      --skip_depth_;
    } else {
      Sink* s = frames_.back();
      frames_.pop_back();
      // The sink of a container that was open when a refusal came gets no end call.
      if (!refusal_) {
        Status st = s->end(c_->pos());
        if (!st.ok()) refuse(st.error(), c_->pos());
      }
    }
    return after_value(c_->pos());
  }

  bool after_value(Pos end) {
    if (skipping() || !frames_.empty()) return true;
    done_ = true;
    end_ = end;
    end_offset_ = static_cast<size_t>(c_->p - c_->begin);
    if (end.column != c_->pos().column || end.line != c_->pos().line) --end_offset_;  // a number's look-ahead
    // Whatever the value held is answered before anything after it is looked at.
    return !refusal_;
  }

  // The place of the first character after the value that is no white space.
  Pos first_after_value() const {
    Pos pos = end_;
    for (const char* p = c_->begin + end_offset_; p < c_->end; ++p) {
      if (*p == '\n') {
        ++pos.line;
        pos.column = 0;
        continue;
      }
      ++pos.column;
      if (*p != ' ' && *p != '\t' && *p != '\r') break;
    }
    return pos;
  }

  // Turns nlohmann's parse error into the texts the rest of the program expects.
  // End-of-input errors are placed where the text ended; others on the offending
  // character, as nlohmann reports it ("... at line L, column C: ...").
  Error translate(std::string_view what) {
    Pos pos = c_->pos();
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (auto i = what.find("at line "); i != std::string_view::npos) {
      unsigned long line = 0, column = 0;
      if (std::sscanf(std::string(what.substr(i)).c_str(), "at line %lu, column %lu", &line, &column) == 2) {
        pos = Pos{line, column};
      }
    }
    // Tested first, since after the outermost value whatever the parser objects to is surplus
    // text.
    if (done_) return error_at("trailing characters", first_after_value());
    const char* inside = "a value";
    if (!kinds_.empty()) inside = kinds_.back() ? "an object" : "a list";
    // The order of the tests matters, as they search for parts of the message: "invalid string"
    // also occurs in those about closing quotes, control characters and surrogates, and "while
    // parsing object" in those about keys and separators.
    if (has("missing closing quote")) return error_at("EOF while parsing a string", c_->pos());
    if (has("unexpected end of input")) return error_at(std::string("EOF while parsing ") + inside, c_->pos());
    if (has("control character")) return error_at("control character (\\u0000-\\u001F) found while parsing a string", pos);
    if (has("surrogate")) return error_at("lone leading surrogate in hex escape", pos);
    if (has("ill-formed UTF-8")) return error_at("invalid unicode code point", pos);
    if (has("invalid string")) return error_at("invalid escape", pos);
    if (has("invalid number")) return error_at("invalid number", pos);
    if (has("number overflow")) return error_at("number out of range", pos);
    bool closer = has("unexpected '}'") || has("unexpected ']'");
    if (has("while parsing object key")) return error_at(closer ? "trailing comma" : "key must be a string", pos);
    if (has("while parsing object separator")) return error_at("expected `:`", pos);
    if (has("while parsing object")) return error_at("expected `,` or `}`", pos);
    if (has("while parsing array")) return error_at("expected `,` or `]`", pos);
    // [1,] fails on the ] where a value should start, and the comma is named as the cause. A lone
    // ] with no container open has no comma to name.
    if (closer && !kinds_.empty()) return error_at("trailing comma", pos);
    return error_at("expected value", pos);
  }

  Cursor* c_;
  Sink& root_;
  const ParseOptions& options_;
  // The text as given, from which huge numbers are quoted; the cursor runs over the copy when
  // there is one.
  std::string_view original_;
  const HugeNumbers* huge_;
  size_t next_huge_ = 0;
  std::vector<Sink*> frames_;  // the open objects and arrays that are read
  std::vector<bool> kinds_;    // every open container, read or skipped: true for an object
  size_t skip_depth_ = 0;      // open containers being skipped
  Sink* pending_ = nullptr;    // the sink of the member whose key was just read
  bool root_taken_ = false;
  bool done_ = false;
  Pos end_;
  size_t end_offset_ = 0;
  std::optional<Error> refusal_;
  Pos refused_at_;
  std::optional<Error> error_;
};

// Builds the tree of `parse`.
class TreeSink : public Sink {
 public:
  TreeSink(Node& out, const ParseOptions& options) : out_(out), options_(options) {}

  Status scalar(Node& value) override {
    out_ = std::move(value);
    return ok();
  }
  Status begin_object() override {
    out_.type = Node::Type::Object;
    return ok();
  }
  Result<Sink*> member(std::string& key, Pos key_end) override {
    // Tested before the key is moved away below.
    if (options_.refuse_duplicate_keys && out_.count(key) > 0) return refusal("duplicate key `" + key + "`");
    out_.members.push_back(Member{std::move(key), key_end, Node{}});
    // One child at a time is enough, since a member is complete when the next key comes. The
    // push_back above may move the finished nodes, so the previous child's reference must not be
    // used again; replacing the child sees to that.
    child_ = std::make_unique<TreeSink>(out_.members.back().value, options_);
    return child_.get();
  }
  Status begin_array() override {
    out_.type = Node::Type::Array;
    return ok();
  }
  Result<Sink*> element() override {
    out_.items.emplace_back();
    child_ = std::make_unique<TreeSink>(out_.items.back(), options_);
    return child_.get();
  }
  Status end(Pos end) override {
    out_.end = end;
    return ok();
  }

 private:
  Node& out_;
  const ParseOptions& options_;
  std::unique_ptr<TreeSink> child_;
};

}  // namespace

// By default a sink refuses scalars, objects and arrays, so a subclass overrides what it accepts.
// One that accepts objects but leaves member as it is gets the members skipped, which is what null
// means.
Status Sink::scalar(Node& value) { return type_refusal(value, expected()); }
Status Sink::begin_object() { return refusal("invalid type: map, expected " + expected()); }
Result<Sink*> Sink::member(std::string&, Pos) { return static_cast<Sink*>(nullptr); }
Status Sink::begin_array() { return refusal("invalid type: sequence, expected " + expected()); }
Result<Sink*> Sink::element() { return static_cast<Sink*>(nullptr); }
Status Sink::end(Pos) { return ok(); }

// A refusal is not an error of this function: it comes back inside Streamed with its place kept
// apart, and the caller words it. The errors returned here concern the text itself, nesting past
// the limit included.
Result<Streamed> stream(std::string_view text, Sink& root, const ParseOptions& options) {
  // nlohmann skips a leading byte-order mark; it is no white space, so refuse it.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) return error_at("expected value", Pos{1, 1});
  // Must outlive the parse, as the cursor points into its copy.
  std::optional<HugeNumbers> huge = find_huge_numbers(text);
  std::string_view read = huge ? std::string_view(huge->text) : text;
  Cursor cursor;
  cursor.start(read);
  Streamer streamer(&cursor, root, options, text, huge ? &*huge : nullptr);
  // A false result is a syntax failure or a refusal; both are in the streamer.
  static_cast<void>(Json::sax_parse(CountingIterator(&cursor, false), CountingIterator(&cursor, true), &streamer,
                  nlohmann::detail::input_format_t::json, true, false));
  // Looked at before the refusal, so a syntax error later in the same value wins over it.
  if (auto err = streamer.take_error()) return std::move(*err);
  if (!streamer.done()) return error_at("EOF while parsing a value", cursor.pos());
  return streamer.take_streamed();
}

Result<Node> parse(std::string_view text, const ParseOptions& options) {
  Node root;
  TreeSink sink(root, options);
  KV_TRY(Streamed s, stream(text, sink, options));
  // Only a repeated key leads here, since TreeSink accepts every kind of value.
  if (s.refusal) return error_at(s.refusal->message(), s.refused_at);
  return root;
}

// Carries no place; whoever receives it adds one with error_at.
Error refusal(std::string text) { return Error(std::move(text), ErrorKind::InvalidData); }

Error type_refusal(const Node& node, std::string_view expected) {
  return refusal("invalid type: " + node.describe() + ", expected " + std::string(expected));
}

Error value_refusal(const Node& node, std::string_view expected) {
  return refusal("invalid value: " + node.describe() + ", expected " + std::string(expected));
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

Result<uint64_t> unsigned_value(const Node& node, uint64_t max, std::string_view name) {
  if (node.type == Node::Type::Unsigned) {
    if (node.u64 > max) return value_refusal(node, name);
    return node.u64;
  }
  if (node.type == Node::Type::Negative || node.is_big_integer()) return value_refusal(node, name);
  return type_refusal(node, name);
}

// `max` must not be negative: it is cast to unsigned for the comparison, where -1 would become the
// largest limit there is.
Result<int64_t> signed_value(const Node& node, int64_t min, int64_t max, std::string_view name) {
  if (node.type == Node::Type::Unsigned) {
    if (node.u64 > static_cast<uint64_t>(max)) return value_refusal(node, name);
    return static_cast<int64_t>(node.u64);
  }
  if (node.type == Node::Type::Negative) {
    if (node.i64 < min) return value_refusal(node, name);
    return node.i64;
  }
  if (node.is_big_integer()) return value_refusal(node, name);
  return type_refusal(node, name);
}

Result<double> float_value(const Node& node) {
  switch (node.type) {
    case Node::Type::Float:
      // Infinity comes from a number too large for a double, as JSON has no way to write it.
      if (std::isinf(node.f64)) return refusal("number out of range");
      return node.f64;
    // Above 2^53 the nearest double is returned: 9007199254740993 gives 9007199254740992.
    case Node::Type::Unsigned: return static_cast<double>(node.u64);
    case Node::Type::Negative: return static_cast<double>(node.i64);
    default: return type_refusal(node, "f64");
  }
}

namespace {
// The refusal of a typed read, placed at the end of the value.
template <class T, class U>
Result<T> placed(const Node& node, Result<U> r) {
  if (!r.ok()) return error_at(r.error().message(), node.end);
  // The cast loses nothing for integers, as the limits passed by get_unsigned and get_signed are
  // those of `T`.
  return static_cast<T>(*r);
}

template <class T>
Result<T> get_unsigned(const Node& node, std::string_view name) {
  return placed<T>(node, unsigned_value(node, std::numeric_limits<T>::max(), name));
}

template <class T>
Result<T> get_signed(const Node& node, std::string_view name) {
  return placed<T>(node, signed_value(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
}
}  // namespace

Result<uint64_t> get_u64(const Node& node) { return get_unsigned<uint64_t>(node, "u64"); }
Result<uint32_t> get_u32(const Node& node) { return get_unsigned<uint32_t>(node, "u32"); }
Result<uint16_t> get_u16(const Node& node) { return get_unsigned<uint16_t>(node, "u16"); }
Result<uint8_t> get_u8(const Node& node) { return get_unsigned<uint8_t>(node, "u8"); }
Result<int64_t> get_i64(const Node& node) { return get_signed<int64_t>(node, "i64"); }
Result<int32_t> get_i32(const Node& node) { return get_signed<int32_t>(node, "i32"); }
Result<double> get_f64(const Node& node) { return placed<double>(node, float_value(node)); }

// The result keeps a pointer to `node`, which must outlive it.
Result<Fields> Fields::of(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Object) return invalid_type(node, what);
  return Fields(&node);
}

// Null means that the key is absent; a member whose value is JSON null is still found. Just the
// name asked for is checked for repeats, and the error is placed after the second key.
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
  // Placed at the end of the object, as there is no key to point at.
  if (!found) return missing_field(name, node_->end);
  return found;
}

}  // namespace kv::json
