// Reading messages from the JSON text of one frame, straight into the message.
//
// The message's tag is found first, anywhere in the object (or as the first element
// of the positional array form); the variant's fields are then read from the other
// keys or elements, and keys that are no field pass unread. When the tag is the
// first key, one reading does it all; otherwise a first reading finds the tag and a
// second reads the fields. Failures in the tag carry the tag's position; failures in
// the variant's fields are reported at the end of the message, once the reader has
// taken all of it in.

#include <limits>
#include <map>
#include <memory>
#include <span>

#include "core/src/json.h"
#include "core/src/json_record.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {

namespace {

using kv::json::Field;
using kv::json::field;
using kv::json::Has;
using kv::json::Node;
using kv::json::Pos;
using kv::json::RecordSink;
using kv::json::Sink;
using kv::json::sink_for;

// Position is what ties a tag to its variant: the place of a name here must equal the place of its
// type in Request::Value and the case number in request_variant. "list_dir" stands at 2, ListDir
// is alternative 2, and case 2 builds R::ListDir. op() looks names up by the same position when
// asked for the text of a message.
constexpr std::string_view kRequestTags[] = {
    "pair",           "list_drives",     "list_dir",   "read",           "search",         "thumbnail",
    "file_info",      "catalog_drives",  "catalog_list", "frame_thumbnail", "transcript", "backup_targets",
    "backup_begin",   "authenticate",    "add_companion", "backup_write"};
constexpr std::string_view kShareRequestTags[] = {"info", "list", "read", "ask_for_access"};
// Follows the order of Response::Value and the cases of response_variant. Some names, such as
// "catalog_drives" and "backup_targets", are request tags too, but their positions differ between
// the tables, so an index only has meaning together with its own table.
constexpr std::string_view kResponseTags[] = {
    "paired",          "drives",         "entries",         "file_data",           "error",
    "search_results",  "thumbnail_data", "file_details",    "catalog_drives",      "catalog_entries",
    "transcript_segments", "backup_targets", "backup_status", "authenticated", "shared", "access_asked"};

// These compare counts only. A variant added without its tag stops the build, but two names
// swapped within a table still compile and would read one message as another, so order has to be
// checked by hand.
static_assert(std::size(kRequestTags) == std::variant_size_v<Request::Value>);
static_assert(std::size(kShareRequestTags) == std::variant_size_v<ShareRequest::Value>);
static_assert(std::size(kResponseTags) == std::variant_size_v<Response::Value>);

// "one of `a`, `b`, `c`", or "`a` or `b`" for two.
std::string expected_one_of(std::span<const std::string_view> names) {
  std::string out;
  // Two names get their own wording; any other count takes the list form, so a single name would
  // read "one of `a`". The text becomes part of the refusal that a caller sees.
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---- values ----

// A JSON string "computer" or "phone", or an object with that one key whose value
// is null or an empty object.
class DeviceKindSink : public Sink {
 public:
  explicit DeviceKindSink(DeviceKind& out) : out_(out) {}

  // The plain form, such as "phone". Any other scalar, a number or null for instance, is refused
  // with the text of expected().
  Status scalar(Node& n) override {
    if (!n.is_string()) return json::type_refusal(n, expected());
    return by_name(n.text);
  }
  Status begin_object() override { return ok(); }
  Result<Sink*> member(std::string& key, Pos) override {
    // Counted before the name is looked at, so a second key is refused whatever it says.
    // {"phone":null} passes, while {"phone":null,"computer":null} fails at "computer".
    if (++keys_ > 1) return json::refusal("invalid value: map, expected map with a single key");
    // The key itself carries the kind, so out_ is set here, before the value is read. The value
    // then goes to unit_, which can only accept or refuse it.
    KV_CHECK(by_name(key));
    return static_cast<Sink*>(&unit_);
  }
  Status end(Pos) override {
    // Catches the empty object, which never reaches member() and would otherwise leave the kind at
    // its earlier value without a word.
    if (keys_ != 1) return json::refusal("invalid value: map, expected map with a single key");
    return ok();
  }
  std::string expected() const override { return "string or map"; }

 private:
  // The value beside the name: null or an empty object.
  struct Unit : Sink {
    Status scalar(Node& n) override {
      if (n.is_null()) return ok();
      return json::type_refusal(n, expected());
    }
    Status begin_object() override { return ok(); }
    // An empty object never calls this, so {"phone":{}} is accepted, and the first key inside the
    // braces is enough to refuse it.
    Result<Sink*> member(std::string&, Pos) override { return json::refusal("invalid type: map, expected unit"); }
    std::string expected() const override { return "unit"; }
  };

  Status by_name(std::string_view name) {
    // Names match exactly, including case: "Phone" fails with "unknown variant `Phone`, expected
    // `computer` or `phone`". Both the string form and the object form come through here, so they
    // refuse with the same text.
    static constexpr std::string_view kNames[] = {"computer", "phone"};
    if (name == kNames[0]) {
      out_ = DeviceKind::Computer;
    } else if (name == kNames[1]) {
      out_ = DeviceKind::Phone;
    } else {
      return json::refusal("unknown variant `" + std::string(name) + "`, expected " + expected_one_of(kNames));
    }
    return ok();
  }

  DeviceKind& out_;
  Unit unit_;
  size_t keys_ = 0;
};

// The fields refer to members of the caller's struct, which are filled while the JSON is read,
// after this has returned. The struct must therefore stay in place for as long as the sink is in
// use.
std::unique_ptr<Sink> record(std::string_view what, std::vector<Field> fields) {
  return std::make_unique<RecordSink>(what, std::move(fields));
}

// Kept apart from the sink_for overloads because Response::Shared has these fields inline beside
// the tag: response_variant puts the list straight into the answer's own record instead of reading
// a nested object.
std::vector<Field> shared_item_fields(SharedItem& s) {
  return {field("name", s.name), field("is_dir", s.is_dir), field("size", s.size),
          field("modified", s.modified, Has::Optional), field("expires", s.expires)};
}

}  // namespace

// The readers of the protocol's own types, found by the generic ones through the
// type's namespace.
static std::unique_ptr<Sink> sink_for(DeviceKind& out) { return std::make_unique<DeviceKindSink>(out); }

// This and the other sink_for overloads stand outside the unnamed namespace on purpose.
// Argument-dependent lookup searches the namespace of the type but does not follow the implicit
// using-directive of an unnamed namespace inside it, so the generic readers would not find them
// there.
static std::unique_ptr<Sink> sink_for(RemoteDrive& d) {
  return record("struct RemoteDrive", {field("name", d.name), field("total_bytes", d.total_bytes),
                                       field("available_bytes", d.available_bytes)});
}

// Fields are listed in the order the struct declares them, since the positional array form has no
// keys and tells them apart by place alone. The same holds for each field list below.
static std::unique_ptr<Sink> sink_for(Entry& e) {
  return record("struct Entry", {field("name", e.name), field("is_dir", e.is_dir), field("size", e.size),
                                 field("modified", e.modified, Has::Optional)});
}

// ShareRequest::Read has the one FileStamp among the messages, in its `expect` field.
[[maybe_unused]] static std::unique_ptr<Sink> sink_for(FileStamp& s) {
  return record("struct FileStamp", {field("size", s.size), field("modified", s.modified, Has::Optional)});
}

static std::unique_ptr<Sink> sink_for(CatalogItem& i) {
  return record("struct CatalogItem",
                {field("drive", i.drive), field("path", i.path), field("name", i.name), field("is_dir", i.is_dir),
                 field("kind", i.kind), field("size", i.size), field("modified", i.modified, Has::Optional),
                 field("captured", i.captured, Has::Optional), field("online", i.online),
                 field("width", i.width, Has::Optional), field("height", i.height, Has::Optional),
                 field("duration_ms", i.duration_ms, Has::Optional), field("has_thumbnail", i.has_thumbnail),
                 field("summary", i.summary), field("volume_id", i.volume_id, Has::Optional),
                 field("moment_ms", i.moment_ms, Has::Optional), field("snippet", i.snippet, Has::Optional)});
}

static std::unique_ptr<Sink> sink_for(CatalogDrive& d) {
  return record("struct CatalogDrive",
                {field("name", d.name), field("volume_id", d.volume_id, Has::Optional), field("online", d.online),
                 field("files", d.files), field("total_bytes", d.total_bytes),
                 field("last_scanned", d.last_scanned, Has::Optional)});
}

static std::unique_ptr<Sink> sink_for(TranscriptSegment& s) {
  return record("struct TranscriptSegment",
                {field("start_ms", s.start_ms), field("end_ms", s.end_ms), field("text", s.text)});
}

namespace {

// The sink of variant `V`, made the message's value, with the given fields.
template <class V, class M, class MakeFields>
std::unique_ptr<Sink> variant(M& out, std::string_view what, MakeFields make_fields) {
  // Emplacing makes the alternative current with its default values, and the fields then refer
  // into it. Emplacing again would destroy what they refer to, so this runs once for each message
  // object. Choosing by type works because each type occurs once in the variant.
  V& v = out.value.template emplace<V>();
  return record(what, make_fields(v));
}

// Builds the record that fills variant number `index` of the request. The index is a position in
// kRequestTags, found by the tag reader, so it stays within 0 to 15.
std::unique_ptr<Sink> request_variant(size_t index, Request& c) {
  using R = Request;
  auto drive_path = [](auto& v) { return std::vector<Field>{field("drive", v.drive), field("path", v.path)}; };
  // Shared by ListDir and CatalogList. The writer leaves out an offset of 0 and a listing that is
  // not given, so both are Has::Defaulted and a first page may carry just drive and path. In array
  // form a later page is ["list_dir","D","a",5000,"x"]: tag, drive, path, offset, listing.
  auto paged = [](auto& v) {
    return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("offset", v.offset, Has::Defaulted),
                              field("listing", v.listing, Has::Defaulted)};
  };
  // A variant without fields still gets a record, so that MessageSink sees a started variant and
  // can hand it keys and the end like any other.
  auto none = [](auto&) { return std::vector<Field>{}; };
  switch (index) {
    case 0:
      return variant<R::Pair>(c, "struct variant Request::Pair", [](R::Pair& v) {
        return std::vector<Field>{field("code", v.code), field("device_name", v.device_name),
                                  field("kind", v.kind, Has::Defaulted)};
      });
    case 1: return variant<R::ListDrives>(c, "unit variant Request::ListDrives", none);
    case 2: return variant<R::ListDir>(c, "struct variant Request::ListDir", paged);
    case 3:
      return variant<R::Read>(c, "struct variant Request::Read", [](R::Read& v) {
        // The offset is required here, unlike the offsets of the paged lists and of Search, while
        // a `len` of none asks for everything to the end of the file.
        return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("offset", v.offset),
                                  field("len", v.len, Has::Optional)};
      });
    case 4:
      return variant<R::Search>(c, "struct variant Request::Search", [](R::Search& v) {
        return std::vector<Field>{field("query", v.query), field("limit", v.limit),
                                  field("offset", v.offset, Has::Defaulted)};
      });
    case 5:
      return variant<R::Thumbnail>(c, "struct variant Request::Thumbnail", [](R::Thumbnail& v) {
        return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("max_px", v.max_px)};
      });
    case 6: return variant<R::FileInfo>(c, "struct variant Request::FileInfo", drive_path);
    case 7: return variant<R::CatalogDrives>(c, "unit variant Request::CatalogDrives", none);
    case 8: return variant<R::CatalogList>(c, "struct variant Request::CatalogList", paged);
    case 9:
      return variant<R::FrameThumbnail>(c, "struct variant Request::FrameThumbnail", [](R::FrameThumbnail& v) {
        return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("t_ms", v.t_ms),
                                  field("max_px", v.max_px)};
      });
    case 10: return variant<R::Transcript>(c, "struct variant Request::Transcript", drive_path);
    case 11: return variant<R::BackupTargets>(c, "unit variant Request::BackupTargets", none);
    case 12:
      return variant<R::BackupBegin>(c, "struct variant Request::BackupBegin", [](R::BackupBegin& v) {
        return std::vector<Field>{field("drive", v.drive), field("sha256", v.sha256), field("size", v.size),
                                  field("name", v.name), field("created", v.created, Has::Optional)};
      });
    case 13:
      return variant<R::Authenticate>(c, "struct variant Request::Authenticate", [](R::Authenticate& v) {
        return std::vector<Field>{field("certificate", v.certificate)};
      });
    case 14:
      return variant<R::AddCompanion>(c, "struct variant Request::AddCompanion", [](R::AddCompanion& v) {
        return std::vector<Field>{field("id", v.id), field("name", v.name)};
      });
    // Takes index 15, "backup_write". A new variant appended to the table needs its own case, or
    // it would land here and be read as a BackupWrite.
    default:
      return variant<R::BackupWrite>(c, "struct variant Request::BackupWrite", [](R::BackupWrite& v) {
        return std::vector<Field>{field("drive", v.drive), field("sha256", v.sha256), field("offset", v.offset),
                                  field("len", v.len)};
      });
  }
}

// Works as request_variant does, over the four share-link tags. An empty secret is left out by the
// writer, so `secret` is Has::Defaulted wherever it occurs.
std::unique_ptr<Sink> share_request_variant(size_t index, ShareRequest& c) {
  using S = ShareRequest;
  switch (index) {
    case 0:
      return variant<S::Info>(c, "struct variant ShareRequest::Info", [](S::Info& v) {
        return std::vector<Field>{field("share", v.share), field("secret", v.secret, Has::Defaulted),
                                  field("statement", v.statement, Has::Defaulted)};
      });
    case 1:
      return variant<S::List>(c, "struct variant ShareRequest::List", [](S::List& v) {
        return std::vector<Field>{field("share", v.share), field("secret", v.secret, Has::Defaulted),
                                  field("statement", v.statement, Has::Defaulted), field("path", v.path),
                                  field("offset", v.offset, Has::Defaulted), field("listing", v.listing, Has::Defaulted)};
      });
    case 2:
      // `offset` and `len` are both required, where Request::Read allows a missing end. The
      // optional `expect` is a nested FileStamp object.
      return variant<S::Read>(c, "struct variant ShareRequest::Read", [](S::Read& v) {
        return std::vector<Field>{field("share", v.share),   field("secret", v.secret, Has::Defaulted),
                                  field("statement", v.statement, Has::Defaulted), field("path", v.path),
                                  field("offset", v.offset), field("len", v.len),
                                  field("expect", v.expect, Has::Defaulted)};
      });
    // Index 3, "ask_for_access". Here the statement is a plain required string, not the optional
    // one of the other three.
    default:
      return variant<S::AskForAccess>(c, "struct variant ShareRequest::AskForAccess", [](S::AskForAccess& v) {
        return std::vector<Field>{field("share", v.share), field("statement", v.statement)};
      });
  }
}

// The same scheme for answers. Lists such as `drives` and `entries` are read element by element
// through the sink_for overloads above, straight into the vectors of the emplaced variant.
std::unique_ptr<Sink> response_variant(size_t index, Response& c) {
  using P = Response;
  auto none = [](auto&) { return std::vector<Field>{}; };
  switch (index) {
    case 0:
      return variant<P::Paired>(c, "struct variant Response::Paired", [](P::Paired& v) {
        return std::vector<Field>{field("server_name", v.server_name)};
      });
    case 1:
      return variant<P::Drives>(c, "struct variant Response::Drives",
                                   [](P::Drives& v) { return std::vector<Field>{field("drives", v.drives)}; });
    case 2:
      return variant<P::Entries>(c, "struct variant Response::Entries", [](P::Entries& v) {
        return std::vector<Field>{field("entries", v.entries), field("listing", v.listing, Has::Defaulted)};
      });
    case 3:
      return variant<P::FileData>(c, "struct variant Response::FileData", [](P::FileData& v) {
        return std::vector<Field>{field("size", v.size), field("offset", v.offset), field("len", v.len)};
      });
    case 4:
      return variant<P::Error>(c, "struct variant Response::Error",
                                  [](P::Error& v) { return std::vector<Field>{field("message", v.message)}; });
    case 5:
      return variant<P::SearchResults>(c, "struct variant Response::SearchResults", [](P::SearchResults& v) {
        return std::vector<Field>{field("items", v.items)};
      });
    case 6:
      return variant<P::ThumbnailData>(c, "struct variant Response::ThumbnailData", [](P::ThumbnailData& v) {
        return std::vector<Field>{field("width", v.width), field("height", v.height), field("len", v.len)};
      });
    case 7:
      return variant<P::FileDetails>(c, "struct variant Response::FileDetails", [](P::FileDetails& v) {
        // The catalog item is nested under its own key "item", unlike Shared below, whose item has
        // its fields directly in the answer object.
        return std::vector<Field>{field("item", v.item), field("details", v.details), field("tags", v.tags)};
      });
    case 8:
      return variant<P::CatalogDrives>(c, "struct variant Response::CatalogDrives", [](P::CatalogDrives& v) {
        return std::vector<Field>{field("drives", v.drives)};
      });
    case 9:
      return variant<P::CatalogEntries>(c, "struct variant Response::CatalogEntries", [](P::CatalogEntries& v) {
        return std::vector<Field>{field("entries", v.entries), field("listing", v.listing, Has::Defaulted)};
      });
    case 10:
      return variant<P::TranscriptSegments>(
          c, "struct variant Response::TranscriptSegments", [](P::TranscriptSegments& v) {
            return std::vector<Field>{field("language", v.language, Has::Optional), field("segments", v.segments)};
          });
    case 11:
      return variant<P::BackupTargets>(c, "struct variant Response::BackupTargets", [](P::BackupTargets& v) {
        return std::vector<Field>{field("allowed", v.allowed), field("drives", v.drives), field("folder", v.folder),
                                  field("room", v.room, Has::Defaulted)};
      });
    case 12:
      return variant<P::BackupStatus>(c, "struct variant Response::BackupStatus", [](P::BackupStatus& v) {
        return std::vector<Field>{field("received", v.received), field("done", v.done, Has::Optional)};
      });
    case 13:
      return variant<P::Authenticated>(c, "struct variant Response::Authenticated", [](P::Authenticated& v) {
        return std::vector<Field>{field("certificate", v.certificate)};
      });
    case 14:
      return variant<P::Shared>(c, "struct SharedItem", [](P::Shared& v) { return shared_item_fields(v.item); });
    default: return variant<P::AccessAsked>(c, "unit variant Response::AccessAsked", none);
  }
}

// The message's own object or array: finds the tag and hands the other keys, or the
// elements after the tag, to the variant's record. A failure of the tag (or of the
// message's form) is placed where it happened; the variant's at the message's end.
template <class M>
class MessageSink : public Sink {
 public:
  using Start = std::unique_ptr<Sink> (*)(size_t, M&);

  // `known` is empty on the first reading and holds the variant's index on the second. known_
  // keeps that distinction, because index_ is also filled during a first reading once the tag is
  // found. tag_ holds a reference to this sink, so the sink must not be copied or moved.
  MessageSink(M& out, std::string_view tag_key, std::string_view enum_name, std::span<const std::string_view> tags,
              Start start, std::optional<size_t> known)
      : out_(out), tag_key_(tag_key), enum_name_(enum_name), tags_(tags), start_(start), index_(known),
        known_(known.has_value()), tag_(*this) {}

  Status scalar(Node& n) override { return at_event(json::type_refusal(n, expected())); }
  Status begin_object() override {
    // Must be set before start_variant(), which uses it to choose between opening the variant as
    // an object or as an array. On a second reading the variant starts right here, so keys
    // standing before the tag reach it too.
    object_ = true;
    return known_ ? start_variant() : ok();
  }
  Result<Sink*> member(std::string& key, Pos key_end) override {
    if (key == tag_key_) {
      // Checked on both readings and before the tag's value is read, so a repeated tag is refused
      // even when it names the same variant.
      if (tag_seen_) return at_event(json::refusal("duplicate field `" + std::string(tag_key_) + "`"));
      tag_seen_ = true;
      // With the variant already known, the null sink lets the tag's value pass unread; it was
      // checked on the first reading.
      return known_ ? nullptr : static_cast<Sink*>(&tag_);
    }
    // Take {"path":"p","op":"file_info","drive":"D"}. On the first reading "path" passes unread
    // and sets this flag, "op" gives index 6 without starting a variant, and "drive" passes unread
    // as well. The second reading starts FileInfo at the opening brace and delivers both.
    if (!tag_seen_) others_before_tag_ = true;
    if (variant_) return variant_->member(key, key_end);
    return static_cast<Sink*>(nullptr);
  }
  Status begin_array() override { return known_ ? start_variant() : ok(); }
  Result<Sink*> element() override {
    // Element 0 is the tag, so nothing can precede it and the variant starts within the first
    // reading. The variant's record never sees the tag: its own first element is the message's
    // second.
    if (count_++ == 0) return known_ ? nullptr : static_cast<Sink*>(&tag_);
    if (variant_) return variant_->element();
    return static_cast<Sink*>(nullptr);
  }
  Status end(Pos end) override {
    // The tag comes before the variant's own checks, so a message without one fails on that, not
    // on missing fields. These refusals are not marked by at_event and so get the position of the
    // message's end.
    if (object_ && !tag_seen_) return json::refusal("missing field `" + std::string(tag_key_) + "`");
    if (!object_ && count_ == 0) return json::refusal("invalid length 0, expected " + expected());
    // No variant here means that the tag came after other keys. The reading still succeeds, and
    // read_tagged starts the second one.
    return variant_ ? variant_->end(end) : ok();
  }
  std::string expected() const override { return "internally tagged enum " + std::string(enum_name_); }

  bool refused_at_event() const { return refused_at_event_; }
  // Whether this reading took in the variant's fields; when the tag came after
  // other keys, a second reading does it with `index`.
  bool read_whole() const { return variant_ != nullptr; }
  std::optional<size_t> index() const { return index_; }

 private:
  // The tag: a string naming one of the variants.
  struct TagSink : Sink {
    explicit TagSink(MessageSink& m) : m(m) {}
    Status scalar(Node& n) override {
      if (!n.is_string()) return m.at_event(json::type_refusal(n, expected()));
      // Index and table position are the same number, so the match needs no further mapping.
      // Starting the variant at once matters: the next key goes to variant_ if it exists and is
      // skipped otherwise.
      for (size_t i = 0; i < m.tags_.size(); ++i) {
        if (m.tags_[i] != n.text) continue;
        m.index_ = i;
        // Keys read before the tag were skipped: the second reading takes them.
        return m.others_before_tag_ ? ok() : m.start_variant();
      }
      // An op of "copy" in a share request gives "unknown variant `copy`, expected one of `info`,
      // `list`, `read`, `ask_for_access`", placed at the tag.
      return m.at_event(
          json::refusal("unknown variant `" + n.text + "`, expected " + expected_one_of(m.tags_)));
    }
    Status begin_object() override { return m.at_event(Sink::begin_object()); }
    Status begin_array() override { return m.at_event(Sink::begin_array()); }
    std::string expected() const override { return "variant identifier"; }
    MessageSink& m;
  };

  Status start_variant() {
    // Needs index_ to be set, either from the constructor or by the tag just read. The opening
    // brace or bracket was taken by this sink, so it is repeated to the new record, which then
    // behaves as if it had read the container from its start.
    variant_ = start_(*index_, out_);
    return object_ ? variant_->begin_object() : variant_->begin_array();
  }

  // Marks failures only and passes success through, so it can wrap a call whose outcome is not yet
  // known. The mark makes read_tagged use the place of the refusal instead of the message's end.
  Status at_event(Status s) {
    if (!s.ok()) refused_at_event_ = true;
    return s;
  }
  Error at_event(Error e) {
    refused_at_event_ = true;
    return e;
  }

  M& out_;
  std::string_view tag_key_;
  std::string_view enum_name_;
  std::span<const std::string_view> tags_;
  Start start_;
  std::optional<size_t> index_;
  bool known_;
  TagSink tag_;
  std::unique_ptr<Sink> variant_;
  bool object_ = false;
  bool tag_seen_ = false;
  bool others_before_tag_ = false;
  size_t count_ = 0;
  bool refused_at_event_ = false;
};

template <class M>
Result<M> read_tagged(std::string_view body, std::string_view tag_key, std::string_view enum_name,
                      std::span<const std::string_view> tags, typename MessageSink<M>::Start start) {
  std::optional<size_t> known;
  // Runs at most twice. A first reading that succeeds without a variant has found the tag, so
  // index() is set, and a sink given that index starts its variant at the opening. Message and
  // sink are new each time, so nothing from the first reading carries over.
  for (;;) {
    M message;
    MessageSink<M> sink(message, tag_key, enum_name, tags, start, known);
    KV_TRY(json::Streamed s, json::stream(body, sink));
    // A refusal from a sink has no position of its own; it is added here. Failures of json::stream
    // itself have already been returned by KV_TRY above.
    if (s.refusal) return json::error_at(s.refusal->message(), sink.refused_at_event() ? s.refused_at : s.end);
    if (sink.read_whole()) return message;
    known = sink.index();
  }
}

}  // namespace

std::string_view to_string(DeviceKind kind) { return kind == DeviceKind::Phone ? "phone" : "computer"; }

// The view points at a string literal, so it stays valid after the message is gone.
std::string_view Request::op() const { return kRequestTags[index()]; }
std::string_view ShareRequest::op() const { return kShareRequestTags[index()]; }
std::string_view Response::kind() const { return kResponseTags[index()]; }

// The body does not say which protocol it belongs to: "read" is a tag of both Request and
// ShareRequest, with different fields. The caller must pick the parser by the protocol in use.
Result<Request> parse_request(std::string_view body) {
  return read_tagged<Request>(body, "op", "Request", kRequestTags, request_variant);
}

Result<ShareRequest> parse_share_request(std::string_view body) {
  return read_tagged<ShareRequest>(body, "op", "ShareRequest", kShareRequestTags, share_request_variant);
}

// Answers have their tag under "kind", so a request body passed here is refused for a missing
// `kind`, unless it happens to have such a key.
Result<Response> parse_response(std::string_view body) {
  return read_tagged<Response>(body, "kind", "Response", kResponseTags, response_variant);
}

}  // namespace kv::remote::protocol
