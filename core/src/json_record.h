#pragma once
// Sinks that read JSON values straight into typed records, with serde-like failure
// texts: values of the declared type, optional values (null: none), lists, maps of
// texts, and records read from an object by field name or from an array by
// position. Keys a record does not know pass unread.

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"

namespace kv::json {

template <class T>
class NumberSink : public Sink {
 public:
  NumberSink(T& out, std::string_view name) : out_(out), name_(name) {}
  Status scalar(Node& n) override {
    if constexpr (std::is_unsigned_v<T>) {
      KV_TRY(uint64_t v, unsigned_value(n, std::numeric_limits<T>::max(), name_));
      out_ = static_cast<T>(v);
    } else {
      KV_TRY(int64_t v, signed_value(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name_));
      out_ = static_cast<T>(v);
    }
    return ok();
  }
  std::string expected() const override { return std::string(name_); }

 private:
  T& out_;
  std::string_view name_;
};

class BoolSink : public Sink {
 public:
  explicit BoolSink(bool& out) : out_(out) {}
  Status scalar(Node& n) override;
  std::string expected() const override { return "a boolean"; }

 private:
  bool& out_;
};

class StringSink : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status scalar(Node& n) override;
  std::string expected() const override { return "a string"; }

 private:
  std::string& out_;
};

// A map of texts; of a repeated key the later value wins.
class StringMapSink : public Sink {
 public:
  explicit StringMapSink(std::map<std::string, std::string>& out) : out_(out) {}
  Status begin_object() override;
  Result<Sink*> member(std::string& key, Pos key_end) override;
  std::string expected() const override { return "a map"; }

 private:
  std::map<std::string, std::string>& out_;
  std::unique_ptr<Sink> child_;
};

inline std::unique_ptr<Sink> sink_for(bool& out) { return std::make_unique<BoolSink>(out); }
inline std::unique_ptr<Sink> sink_for(std::string& out) { return std::make_unique<StringSink>(out); }
inline std::unique_ptr<Sink> sink_for(uint64_t& out) { return std::make_unique<NumberSink<uint64_t>>(out, "u64"); }
inline std::unique_ptr<Sink> sink_for(uint32_t& out) { return std::make_unique<NumberSink<uint32_t>>(out, "u32"); }
inline std::unique_ptr<Sink> sink_for(int64_t& out) { return std::make_unique<NumberSink<int64_t>>(out, "i64"); }
inline std::unique_ptr<Sink> sink_for(std::map<std::string, std::string>& out) {
  return std::make_unique<StringMapSink>(out);
}
template <class T>
std::unique_ptr<Sink> sink_for(std::optional<T>& out);
template <class T>
std::unique_ptr<Sink> sink_for(std::vector<T>& out);

// None for null; otherwise the value, read by T's sink.
template <class T>
class OptionalSink : public Sink {
 public:
  explicit OptionalSink(std::optional<T>& out) : out_(out) {}
  Status scalar(Node& n) override {
    if (n.is_null()) {
      out_.reset();
      return ok();
    }
    return inner().scalar(n);
  }
  Status begin_object() override { return inner().begin_object(); }
  Result<Sink*> member(std::string& key, Pos key_end) override { return inner().member(key, key_end); }
  Status begin_array() override { return inner().begin_array(); }
  Result<Sink*> element() override { return inner().element(); }
  Status end(Pos end) override { return inner().end(end); }

 private:
  Sink& inner() {
    if (!inner_) {
      out_.emplace();
      inner_ = sink_for(*out_);
    }
    return *inner_;
  }
  std::optional<T>& out_;
  std::unique_ptr<Sink> inner_;
};

// The elements are gathered in a deque and moved into the vector at the end: a
// growing vector would hold up to three times the list while it moves.
template <class T>
class ListSink : public Sink {
 public:
  explicit ListSink(std::vector<T>& out) : out_(out) {}
  Status begin_array() override { return ok(); }
  Result<Sink*> element() override {
    items_.emplace_back();
    child_ = sink_for(items_.back());
    return child_.get();
  }
  Status end(Pos) override {
    child_.reset();
    out_.clear();
    out_.reserve(items_.size());
    for (auto& item : items_) out_.push_back(std::move(item));
    items_.clear();
    return ok();
  }
  std::string expected() const override { return "a sequence"; }

 private:
  std::vector<T>& out_;
  std::deque<T> items_;
  std::unique_ptr<Sink> child_;
};

template <class T>
std::unique_ptr<Sink> sink_for(std::optional<T>& out) {
  return std::make_unique<OptionalSink<T>>(out);
}
template <class T>
std::unique_ptr<Sink> sink_for(std::vector<T>& out) {
  return std::make_unique<ListSink<T>>(out);
}

// How a record's field may be left out.
enum class Has {
  Required,  // missing is refused
  Optional,  // missing or null: no value; in the array form it must be there
  Defaulted  // missing: the default; in the array form it may be left off at the end
};

struct Field {
  std::string_view name;
  Has has;
  std::function<std::unique_ptr<Sink>()> make;
};

template <class T>
Field field(std::string_view name, T& target, Has has = Has::Required) {
  return Field{name, has, [&target] { return sink_for(target); }};
}

// A record from an object (fields by name, other keys unread; a field given twice
// is "duplicate field", a required one missing "missing field") or from an array
// holding the fields in order ("invalid length" for too few or too many).
// `what` names the form in failures ("struct Entry").
class RecordSink : public Sink {
 public:
  RecordSink(std::string_view what, std::vector<Field> fields);
  Status begin_object() override;
  Result<Sink*> member(std::string& key, Pos key_end) override;
  Status begin_array() override;
  Result<Sink*> element() override;
  Status end(Pos end) override;
  std::string expected() const override { return std::string(what_); }

 private:
  std::string_view what_;
  std::vector<Field> fields_;
  std::vector<bool> seen_;
  bool object_ = false;
  size_t count_ = 0;  // elements given, in the array form
  std::unique_ptr<Sink> child_;
};

}  // namespace kv::json
