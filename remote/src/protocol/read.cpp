// Reading messages from the JSON text of one frame.
//
// The message's tag is found first, anywhere in the object (or as the first element
// of the positional array form); the variant's fields are then read from the other
// keys or elements. Failures in the tag carry the tag's position; failures in the
// variant's fields are reported at the end of the message, where the reader has
// taken all of it in.

#include <functional>
#include <limits>
#include <map>
#include <span>

#include "core/src/json.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {

namespace {

using kv::json::Node;

constexpr std::string_view kRequestTags[] = {
    "pair",           "list_drives",     "list_dir",   "read",           "search",         "thumbnail",
    "file_info",      "catalog_drives",  "catalog_list", "frame_thumbnail", "transcript", "backup_targets",
    "backup_begin",   "authenticate",    "add_companion", "backup_write"};
constexpr std::string_view kShareRequestTags[] = {"info", "list", "read", "ask_for_access"};
constexpr std::string_view kResponseTags[] = {
    "paired",          "drives",         "entries",         "file_data",           "error",
    "search_results",  "thumbnail_data", "file_details",    "catalog_drives",      "catalog_entries",
    "transcript_segments", "backup_targets", "backup_status", "authenticated", "shared", "access_asked"};

static_assert(std::size(kRequestTags) == std::variant_size_v<Request::Value>);
static_assert(std::size(kShareRequestTags) == std::variant_size_v<ShareRequest::Value>);
static_assert(std::size(kResponseTags) == std::variant_size_v<Response::Value>);

// Failures found inside a message, without a position yet.
kv::Error bare(std::string text) { return kv::Error(std::move(text), ErrorKind::InvalidData); }

kv::Error type_error(const Node& n, std::string_view expected) {
  return bare("invalid type: " + n.describe() + ", expected " + std::string(expected));
}

kv::Error value_error(const Node& n, std::string_view expected) {
  return bare("invalid value: " + n.describe() + ", expected " + std::string(expected));
}

kv::Error length_error(size_t length, std::string_view expected) {
  return bare("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string count_of(size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

// "one of `a`, `b`, `c`", or "`a` or `b`" for two.
std::string expected_one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---- values ----

template <class T>
Status get_unsigned(const Node& n, T& out, std::string_view name) {
  if (n.type == Node::Type::Unsigned) {
    if (n.u64 > std::numeric_limits<T>::max()) return value_error(n, name);
    out = static_cast<T>(n.u64);
    return ok();
  }
  if (n.type == Node::Type::Negative) return value_error(n, name);
  return type_error(n, name);
}

Status get(const Node& n, uint64_t& out) { return get_unsigned(n, out, "u64"); }
Status get(const Node& n, uint32_t& out) { return get_unsigned(n, out, "u32"); }

Status get(const Node& n, int64_t& out) {
  if (n.type == Node::Type::Negative) {
    out = n.i64;
    return ok();
  }
  if (n.type == Node::Type::Unsigned) {
    if (n.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value_error(n, "i64");
    out = static_cast<int64_t>(n.u64);
    return ok();
  }
  return type_error(n, "i64");
}

Status get(const Node& n, bool& out) {
  if (n.type != Node::Type::Bool) return type_error(n, "a boolean");
  out = n.boolean;
  return ok();
}

Status get(const Node& n, std::string& out) {
  if (!n.is_string()) return type_error(n, "a string");
  out = n.text;
  return ok();
}

// A JSON string "computer" or "phone", or an object with that one key whose value
// is null or an empty object.
Status get(const Node& n, DeviceKind& out) {
  static constexpr std::string_view kNames[] = {"computer", "phone"};
  auto by_name = [&](std::string_view name) -> Status {
    if (name == kNames[0]) {
      out = DeviceKind::Computer;
    } else if (name == kNames[1]) {
      out = DeviceKind::Phone;
    } else {
      return bare("unknown variant `" + std::string(name) + "`, expected " + expected_one_of(kNames));
    }
    return ok();
  };
  if (n.is_string()) return by_name(n.text);
  if (n.is_object()) {
    if (n.members.size() != 1) return bare("invalid value: map, expected map with a single key");
    KV_CHECK(by_name(n.members[0].key));
    const Node& v = n.members[0].value;
    if (v.is_null() || (v.is_object() && v.members.empty())) return ok();
    return type_error(v, "unit");
  }
  return type_error(n, "string or map");
}

Status get(const Node& n, std::map<std::string, std::string>& out) {
  if (!n.is_object()) return type_error(n, "a map");
  for (const auto& m : n.members) {
    std::string v;
    KV_CHECK(get(m.value, v));
    out[m.key] = std::move(v);  // a repeated key: the later value wins
  }
  return ok();
}

template <class T>
Status get(const Node& n, std::optional<T>& out);
template <class T>
Status get(const Node& n, std::vector<T>& out);
Status get(const Node& n, RemoteDrive& out);
Status get(const Node& n, Entry& out);
Status get(const Node& n, FileStamp& out);
Status get(const Node& n, CatalogItem& out);
Status get(const Node& n, CatalogDrive& out);
Status get(const Node& n, TranscriptSegment& out);

template <class T>
Status get(const Node& n, std::optional<T>& out) {
  if (n.is_null()) {
    out.reset();
    return ok();
  }
  T v{};
  KV_CHECK(get(n, v));
  out = std::move(v);
  return ok();
}

template <class T>
Status get(const Node& n, std::vector<T>& out) {
  if (!n.is_array()) return type_error(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T v{};
    KV_CHECK(get(item, v));
    out.push_back(std::move(v));
  }
  return ok();
}

// ---- records and variants ----

enum class Has {
  Required,  // missing is refused
  Optional,  // missing or null: no value; in the array form it must be there
  Defaulted  // missing: the default; in the array form it may be left off at the end
};

struct Field {
  std::string_view name;
  Has has;
  std::function<Status(const Node&)> read;
};

template <class T>
Field field(std::string_view name, T& target, Has has = Has::Required) {
  return Field{name, has, [&target](const Node& n) { return get(n, target); }};
}

// Where the fields of a record or variant stand: the members of an object (except
// the tag key), or the elements of an array from `first` on.
struct Content {
  const Node* node = nullptr;
  size_t first = 0;
  std::string_view tag_key;
};

// Reads the fields the way a typed record reads them. `what` names the form in
// failures ("struct Entry", "struct variant Request::Read").
Status read_fields(const Content& c, std::string_view what, const std::vector<Field>& fields) {
  const Node& n = *c.node;
  if (n.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : n.members) {
      if (!c.tag_key.empty() && m.key == c.tag_key) continue;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != m.key) continue;
        if (seen[i]) return bare("duplicate field `" + m.key + "`");
        seen[i] = true;
        KV_CHECK(fields[i].read(m.value));
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].has == Has::Required) {
        return bare("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return ok();
  }
  if (n.is_array()) {
    const size_t given = n.items.size() - c.first;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= given) {
        if (fields[i].has == Has::Defaulted) continue;
        return length_error(i, std::string(what) + " with " + count_of(fields.size(), "element"));
      }
      KV_CHECK(fields[i].read(n.items[c.first + i]));
    }
    if (given > fields.size()) return length_error(given, count_of(fields.size(), "element") + " in sequence");
    return ok();
  }
  return type_error(n, what);
}

Status get(const Node& n, RemoteDrive& d) {
  return read_fields({&n}, "struct RemoteDrive",
                     {field("name", d.name), field("total_bytes", d.total_bytes),
                      field("available_bytes", d.available_bytes)});
}

Status get(const Node& n, Entry& e) {
  return read_fields({&n}, "struct Entry",
                     {field("name", e.name), field("is_dir", e.is_dir), field("size", e.size),
                      field("modified", e.modified, Has::Optional)});
}

Status get(const Node& n, FileStamp& s) {
  return read_fields({&n}, "struct FileStamp", {field("size", s.size), field("modified", s.modified, Has::Optional)});
}

std::vector<Field> shared_item_fields(SharedItem& s) {
  return {field("name", s.name), field("is_dir", s.is_dir), field("size", s.size),
          field("modified", s.modified, Has::Optional), field("expires", s.expires)};
}

Status get(const Node& n, CatalogItem& i) {
  return read_fields({&n}, "struct CatalogItem",
                     {field("drive", i.drive), field("path", i.path), field("name", i.name),
                      field("is_dir", i.is_dir), field("kind", i.kind), field("size", i.size),
                      field("modified", i.modified, Has::Optional), field("captured", i.captured, Has::Optional),
                      field("online", i.online), field("width", i.width, Has::Optional),
                      field("height", i.height, Has::Optional), field("duration_ms", i.duration_ms, Has::Optional),
                      field("has_thumbnail", i.has_thumbnail), field("summary", i.summary),
                      field("volume_id", i.volume_id, Has::Optional), field("moment_ms", i.moment_ms, Has::Optional),
                      field("snippet", i.snippet, Has::Optional)});
}

Status get(const Node& n, CatalogDrive& d) {
  return read_fields({&n}, "struct CatalogDrive",
                     {field("name", d.name), field("volume_id", d.volume_id, Has::Optional),
                      field("online", d.online), field("files", d.files), field("total_bytes", d.total_bytes),
                      field("last_scanned", d.last_scanned, Has::Optional)});
}

Status get(const Node& n, TranscriptSegment& s) {
  return read_fields({&n}, "struct TranscriptSegment",
                     {field("start_ms", s.start_ms), field("end_ms", s.end_ms), field("text", s.text)});
}

// Reads variant `V` of message `M` with the given fields.
template <class M, class V, class MakeFields>
Result<M> variant(const Content& c, std::string_view what, MakeFields make_fields) {
  V v{};
  KV_CHECK(read_fields(c, what, make_fields(v)));
  return M(std::move(v));
}

Result<Request> request_variant(size_t index, const Content& c) {
  using R = Request;
  auto drive_path = [](auto& v) { return std::vector<Field>{field("drive", v.drive), field("path", v.path)}; };
  auto none = [](auto&) { return std::vector<Field>{}; };
  switch (index) {
    case 0:
      return variant<R, R::Pair>(c, "struct variant Request::Pair", [](R::Pair& v) {
        return std::vector<Field>{field("code", v.code), field("device_name", v.device_name),
                                  field("kind", v.kind, Has::Defaulted)};
      });
    case 1: return variant<R, R::ListDrives>(c, "unit variant Request::ListDrives", none);
    case 2: return variant<R, R::ListDir>(c, "struct variant Request::ListDir", drive_path);
    case 3:
      return variant<R, R::Read>(c, "struct variant Request::Read", [](R::Read& v) {
        return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("offset", v.offset),
                                  field("len", v.len, Has::Optional)};
      });
    case 4:
      return variant<R, R::Search>(c, "struct variant Request::Search", [](R::Search& v) {
        return std::vector<Field>{field("query", v.query), field("limit", v.limit),
                                  field("offset", v.offset, Has::Defaulted)};
      });
    case 5:
      return variant<R, R::Thumbnail>(c, "struct variant Request::Thumbnail", [](R::Thumbnail& v) {
        return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("max_px", v.max_px)};
      });
    case 6: return variant<R, R::FileInfo>(c, "struct variant Request::FileInfo", drive_path);
    case 7: return variant<R, R::CatalogDrives>(c, "unit variant Request::CatalogDrives", none);
    case 8: return variant<R, R::CatalogList>(c, "struct variant Request::CatalogList", drive_path);
    case 9:
      return variant<R, R::FrameThumbnail>(c, "struct variant Request::FrameThumbnail", [](R::FrameThumbnail& v) {
        return std::vector<Field>{field("drive", v.drive), field("path", v.path), field("t_ms", v.t_ms),
                                  field("max_px", v.max_px)};
      });
    case 10: return variant<R, R::Transcript>(c, "struct variant Request::Transcript", drive_path);
    case 11: return variant<R, R::BackupTargets>(c, "unit variant Request::BackupTargets", none);
    case 12:
      return variant<R, R::BackupBegin>(c, "struct variant Request::BackupBegin", [](R::BackupBegin& v) {
        return std::vector<Field>{field("drive", v.drive), field("sha256", v.sha256), field("size", v.size),
                                  field("name", v.name), field("created", v.created, Has::Optional)};
      });
    case 13:
      return variant<R, R::Authenticate>(c, "struct variant Request::Authenticate", [](R::Authenticate& v) {
        return std::vector<Field>{field("certificate", v.certificate)};
      });
    case 14:
      return variant<R, R::AddCompanion>(c, "struct variant Request::AddCompanion", [](R::AddCompanion& v) {
        return std::vector<Field>{field("id", v.id), field("name", v.name)};
      });
    default:
      return variant<R, R::BackupWrite>(c, "struct variant Request::BackupWrite", [](R::BackupWrite& v) {
        return std::vector<Field>{field("drive", v.drive), field("sha256", v.sha256), field("offset", v.offset),
                                  field("len", v.len)};
      });
  }
}

Result<ShareRequest> share_request_variant(size_t index, const Content& c) {
  using S = ShareRequest;
  switch (index) {
    case 0:
      return variant<S, S::Info>(c, "struct variant ShareRequest::Info", [](S::Info& v) {
        return std::vector<Field>{field("share", v.share), field("secret", v.secret, Has::Defaulted),
                                  field("statement", v.statement, Has::Defaulted)};
      });
    case 1:
      return variant<S, S::List>(c, "struct variant ShareRequest::List", [](S::List& v) {
        return std::vector<Field>{field("share", v.share), field("secret", v.secret, Has::Defaulted),
                                  field("statement", v.statement, Has::Defaulted), field("path", v.path)};
      });
    case 2:
      return variant<S, S::Read>(c, "struct variant ShareRequest::Read", [](S::Read& v) {
        return std::vector<Field>{field("share", v.share),   field("secret", v.secret, Has::Defaulted),
                                  field("statement", v.statement, Has::Defaulted), field("path", v.path),
                                  field("offset", v.offset), field("len", v.len),
                                  field("expect", v.expect, Has::Defaulted)};
      });
    default:
      return variant<S, S::AskForAccess>(c, "struct variant ShareRequest::AskForAccess", [](S::AskForAccess& v) {
        return std::vector<Field>{field("share", v.share), field("statement", v.statement)};
      });
  }
}

Result<Response> response_variant(size_t index, const Content& c) {
  using P = Response;
  auto none = [](auto&) { return std::vector<Field>{}; };
  switch (index) {
    case 0:
      return variant<P, P::Paired>(c, "struct variant Response::Paired", [](P::Paired& v) {
        return std::vector<Field>{field("server_name", v.server_name)};
      });
    case 1:
      return variant<P, P::Drives>(c, "struct variant Response::Drives",
                                   [](P::Drives& v) { return std::vector<Field>{field("drives", v.drives)}; });
    case 2:
      return variant<P, P::Entries>(c, "struct variant Response::Entries",
                                    [](P::Entries& v) { return std::vector<Field>{field("entries", v.entries)}; });
    case 3:
      return variant<P, P::FileData>(c, "struct variant Response::FileData", [](P::FileData& v) {
        return std::vector<Field>{field("size", v.size), field("offset", v.offset), field("len", v.len)};
      });
    case 4:
      return variant<P, P::Error>(c, "struct variant Response::Error",
                                  [](P::Error& v) { return std::vector<Field>{field("message", v.message)}; });
    case 5:
      return variant<P, P::SearchResults>(c, "struct variant Response::SearchResults", [](P::SearchResults& v) {
        return std::vector<Field>{field("items", v.items)};
      });
    case 6:
      return variant<P, P::ThumbnailData>(c, "struct variant Response::ThumbnailData", [](P::ThumbnailData& v) {
        return std::vector<Field>{field("width", v.width), field("height", v.height), field("len", v.len)};
      });
    case 7:
      return variant<P, P::FileDetails>(c, "struct variant Response::FileDetails", [](P::FileDetails& v) {
        return std::vector<Field>{field("item", v.item), field("details", v.details), field("tags", v.tags)};
      });
    case 8:
      return variant<P, P::CatalogDrives>(c, "struct variant Response::CatalogDrives", [](P::CatalogDrives& v) {
        return std::vector<Field>{field("drives", v.drives)};
      });
    case 9:
      return variant<P, P::CatalogEntries>(c, "struct variant Response::CatalogEntries", [](P::CatalogEntries& v) {
        return std::vector<Field>{field("entries", v.entries)};
      });
    case 10:
      return variant<P, P::TranscriptSegments>(
          c, "struct variant Response::TranscriptSegments", [](P::TranscriptSegments& v) {
            return std::vector<Field>{field("language", v.language, Has::Optional), field("segments", v.segments)};
          });
    case 11:
      return variant<P, P::BackupTargets>(c, "struct variant Response::BackupTargets", [](P::BackupTargets& v) {
        return std::vector<Field>{field("allowed", v.allowed), field("drives", v.drives), field("folder", v.folder),
                                  field("room", v.room, Has::Defaulted)};
      });
    case 12:
      return variant<P, P::BackupStatus>(c, "struct variant Response::BackupStatus", [](P::BackupStatus& v) {
        return std::vector<Field>{field("received", v.received), field("done", v.done, Has::Optional)};
      });
    case 13:
      return variant<P, P::Authenticated>(c, "struct variant Response::Authenticated", [](P::Authenticated& v) {
        return std::vector<Field>{field("certificate", v.certificate)};
      });
    case 14:
      return variant<P, P::Shared>(c, "struct SharedItem", [](P::Shared& v) { return shared_item_fields(v.item); });
    default: return variant<P, P::AccessAsked>(c, "unit variant Response::AccessAsked", none);
  }
}

// The tag's position among `tags`, or the failure at the tag's place.
Result<size_t> tag_index(const Node& tag, std::span<const std::string_view> tags) {
  if (!tag.is_string()) {
    return kv::json::error_at("invalid type: " + tag.describe() + ", expected variant identifier", tag.end);
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag.text) return i;
  }
  return kv::json::error_at("unknown variant `" + tag.text + "`, expected " + expected_one_of(tags), tag.end);
}

template <class M>
Result<M> read_tagged(std::string_view body, std::string_view tag_key, std::string_view enum_name,
                      std::span<const std::string_view> tags, Result<M> (*read_variant)(size_t, const Content&)) {
  KV_TRY(const Node root, kv::json::parse(body));
  Content content{&root};
  size_t index = 0;
  if (root.is_object()) {
    bool found = false;
    for (const auto& m : root.members) {
      if (m.key != tag_key) continue;
      if (found) return kv::json::duplicate_field(tag_key, m.key_end);
      KV_TRY(index, tag_index(m.value, tags));
      found = true;
    }
    if (!found) return kv::json::missing_field(tag_key, root.end);
    content.tag_key = tag_key;
  } else if (root.is_array()) {
    if (root.items.empty()) return kv::json::missing_field(tag_key, root.end);
    KV_TRY(index, tag_index(root.items[0], tags));
    content.first = 1;
  } else {
    return kv::json::invalid_type(root, "internally tagged enum " + std::string(enum_name));
  }
  Result<M> message = read_variant(index, content);
  if (!message.ok()) return kv::json::error_at(message.error().message(), root.end);
  return message;
}

}  // namespace

std::string_view to_string(DeviceKind kind) { return kind == DeviceKind::Phone ? "phone" : "computer"; }

std::string_view Request::op() const { return kRequestTags[index()]; }
std::string_view ShareRequest::op() const { return kShareRequestTags[index()]; }
std::string_view Response::kind() const { return kResponseTags[index()]; }

Result<Request> parse_request(std::string_view body) {
  return read_tagged<Request>(body, "op", "Request", kRequestTags, request_variant);
}

Result<ShareRequest> parse_share_request(std::string_view body) {
  return read_tagged<ShareRequest>(body, "op", "ShareRequest", kShareRequestTags, share_request_variant);
}

Result<Response> parse_response(std::string_view body) {
  return read_tagged<Response>(body, "kind", "Response", kResponseTags, response_variant);
}

}  // namespace kv::remote::protocol
