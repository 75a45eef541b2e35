/*
 * Sinks write straight into the caller's variables through references, so targets must outlive
 * them. A map or record also owns one child sink, which reads its current value. A record is fed
 * either by begin_object and member or by begin_array and element; end then checks completeness
 * for whichever form was used.
 */
#include "core/src/json_record.h"

namespace kv::json {

namespace {
std::string count_of(size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

Error length_refusal(size_t length, std::string_view expected) {
  return refusal("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
}  // namespace

Status BoolSink::scalar(Node& n) {
  if (n.type != Node::Type::Bool) return type_refusal(n, expected());
  out_ = n.boolean;
  return ok();
}

Status StringSink::scalar(Node& n) {
  if (!n.is_string()) return type_refusal(n, expected());
  out_ = std::move(n.text);
  return ok();
}

Status StringMapSink::begin_object() { return ok(); }

Result<Sink*> StringMapSink::member(std::string& key, Pos) {
  // A repeated key finds its existing entry, so the new text overwrites it. Map entries never
  // move, so the child's reference holds.
  child_ = std::make_unique<StringSink>(out_[std::move(key)]);
  return child_.get();
}

// seen_ is sized from fields_, so fields_ must stay declared before it.
RecordSink::RecordSink(std::string_view what, std::vector<Field> fields)
    : what_(what), fields_(std::move(fields)), seen_(fields_.size(), false) {}

Status RecordSink::begin_object() {
  object_ = true;
  return ok();
}

Result<Sink*> RecordSink::member(std::string& key, Pos) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name != key) continue;
    if (seen_[i]) return refusal("duplicate field `" + key + "`");
    seen_[i] = true;
    // This destroys the previous member's sink, so its pointer must no longer be used.
    child_ = fields_[i].make();
    return child_.get();
  }
  return static_cast<Sink*>(nullptr);
}

Status RecordSink::begin_array() { return ok(); }

Result<Sink*> RecordSink::element() {
  size_t i = count_++;
  if (i >= fields_.size()) return static_cast<Sink*>(nullptr);  // counted, refused at the end
  child_ = fields_[i].make();
  return child_.get();
}

Status RecordSink::end(Pos) {
  if (object_) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i] && fields_[i].has == Has::Required) {
        return refusal("missing field `" + std::string(fields_[i].name) + "`");
      }
    }
    return ok();
  }
  // With three fields and one element, if the second is Defaulted and the third Required, the
  // refusal reports length 2, not 1.
  for (size_t i = count_; i < fields_.size(); ++i) {
    if (fields_[i].has != Has::Defaulted) {
      return length_refusal(i, std::string(what_) + " with " + count_of(fields_.size(), "element"));
    }
  }
  if (count_ > fields_.size()) return length_refusal(count_, count_of(fields_.size(), "element") + " in sequence");
  return ok();
}

}  // namespace kv::json
