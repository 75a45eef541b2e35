// Writing messages as compact JSON: tag first, then the fields in declared order.
// Optional fields without value are written as null, except the few that the
// protocol leaves out (`kind` of pair; `secret`, `statement` and `expect` of the
// share-link requests).

#include "core/src/json.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {

namespace {

using kv::json::Json;

// For fields whose key must be there even without a value: gives JSON null then, and the value
// otherwise.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json drive_json(const RemoteDrive& d) {
  Json o = Json::object();
  o["name"] = d.name;
  o["total_bytes"] = d.total_bytes;
  o["available_bytes"] = d.available_bytes;
  return o;
}

Json entry_json(const Entry& e) {
  Json o = Json::object();
  o["name"] = e.name;
  o["is_dir"] = e.is_dir;
  o["size"] = e.size;
  o["modified"] = opt(e.modified);
  return o;
}

Json stamp_json(const FileStamp& s) {
  Json o = Json::object();
  o["size"] = s.size;
  o["modified"] = opt(s.modified);
  return o;
}

// Adds to an object the caller already has, so the fields of a shared item sit beside the
// response's tag and not in a nested object.
void put_shared_item(Json& o, const SharedItem& s) {
  o["name"] = s.name;
  o["is_dir"] = s.is_dir;
  o["size"] = s.size;
  o["modified"] = opt(s.modified);
  o["expires"] = s.expires;
}

// Each item carries the same keys, whatever it is: one without dimensions has
// `"width":null,"height":null`, not missing keys.
Json item_json(const CatalogItem& i) {
  Json o = Json::object();
  o["drive"] = i.drive;
  o["path"] = i.path;
  o["name"] = i.name;
  o["is_dir"] = i.is_dir;
  o["kind"] = i.kind;
  o["size"] = i.size;
  o["modified"] = opt(i.modified);
  o["captured"] = opt(i.captured);
  o["online"] = i.online;
  o["width"] = opt(i.width);
  o["height"] = opt(i.height);
  o["duration_ms"] = opt(i.duration_ms);
  o["has_thumbnail"] = i.has_thumbnail;
  o["summary"] = i.summary;
  o["volume_id"] = opt(i.volume_id);
  o["moment_ms"] = opt(i.moment_ms);
  o["snippet"] = opt(i.snippet);
  return o;
}

Json catalog_drive_json(const CatalogDrive& d) {
  Json o = Json::object();
  o["name"] = d.name;
  o["volume_id"] = opt(d.volume_id);
  o["online"] = d.online;
  o["files"] = d.files;
  o["total_bytes"] = d.total_bytes;
  o["last_scanned"] = opt(d.last_scanned);
  return o;
}

Json segment_json(const TranscriptSegment& s) {
  Json o = Json::object();
  o["start_ms"] = s.start_ms;
  o["end_ms"] = s.end_ms;
  o["text"] = s.text;
  return o;
}

// Calls `one` for each element and keeps their order. Starting from an array makes an empty list
// come out as `[]`.
template <class T, class F>
Json list_json(const std::vector<T>& items, F one) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(one(i));
  return a;
}

// Starts a message with its tag, before a writer adds fields to the same object. A writer must not
// put a field under the tag's key, or it would replace the tag: `kind` in a pair request doesn't
// clash because requests are tagged with `op`.
Json tagged(std::string_view key, std::string_view tag) {
  Json o = Json::object();
  o[std::string(key)] = tag;
  return o;
}

void put_drive_path(Json& o, const std::string& drive, const std::string& path) {
  o["drive"] = drive;
  o["path"] = path;
}

// Visitor that fills the tagged object behind `o`, which must outlive it. There is no catch-all
// overload, so a new request type needs one here, even an empty one when the tag says it all.
struct RequestWriter {
  Json& o;
  void operator()(const Request::Pair& r) {
    o["code"] = r.code;
    o["device_name"] = r.device_name;
    if (r.kind) o["kind"] = to_string(*r.kind);
  }
  void operator()(const Request::ListDrives&) {}
  void operator()(const Request::ListDir& r) {
    put_drive_path(o, r.drive, r.path);
    // An offset of 0 is left out, so a missing key means the start; 200 is written as
    // `"offset":200`. `listing` likewise appears only with a value.
    if (r.offset) o["offset"] = r.offset;
    if (r.listing) o["listing"] = *r.listing;
  }
  void operator()(const Request::Read& r) {
    put_drive_path(o, r.drive, r.path);
    // Here 0 is written too, and a missing length becomes null: reading from the start without a
    // length gives `"offset":0,"len":null`.
    o["offset"] = r.offset;
    o["len"] = opt(r.len);
  }
  void operator()(const Request::Search& r) {
    o["query"] = r.query;
    o["limit"] = r.limit;
    o["offset"] = r.offset;
  }
  void operator()(const Request::Thumbnail& r) {
    put_drive_path(o, r.drive, r.path);
    o["max_px"] = r.max_px;
  }
  void operator()(const Request::FileInfo& r) { put_drive_path(o, r.drive, r.path); }
  void operator()(const Request::CatalogDrives&) {}
  void operator()(const Request::CatalogList& r) {
    put_drive_path(o, r.drive, r.path);
    if (r.offset) o["offset"] = r.offset;
    if (r.listing) o["listing"] = *r.listing;
  }
  void operator()(const Request::FrameThumbnail& r) {
    put_drive_path(o, r.drive, r.path);
    o["t_ms"] = r.t_ms;
    o["max_px"] = r.max_px;
  }
  void operator()(const Request::Transcript& r) { put_drive_path(o, r.drive, r.path); }
  void operator()(const Request::BackupTargets&) {}
  void operator()(const Request::BackupBegin& r) {
    o["drive"] = r.drive;
    o["sha256"] = r.sha256;
    o["size"] = r.size;
    o["name"] = r.name;
    o["created"] = opt(r.created);
  }
  void operator()(const Request::Authenticate& r) { o["certificate"] = r.certificate; }
  void operator()(const Request::AddCompanion& r) {
    o["id"] = r.id;
    o["name"] = r.name;
  }
  // Describes the bytes by position and length; the bytes themselves are not in the JSON.
  void operator()(const Request::BackupWrite& r) {
    o["drive"] = r.drive;
    o["sha256"] = r.sha256;
    o["offset"] = r.offset;
    o["len"] = r.len;
  }
};

// An empty secret counts as none and gets no key. `statement` is judged by presence instead, so an
// empty string that is set is still written.
void put_credentials(Json& o, const std::string& secret, const std::optional<std::string>& statement) {
  if (!secret.empty()) o["secret"] = secret;
  if (statement) o["statement"] = *statement;
}

struct ShareRequestWriter {
  Json& o;
  void operator()(const ShareRequest::Info& r) {
    o["share"] = r.share;
    put_credentials(o, r.secret, r.statement);
  }
  void operator()(const ShareRequest::List& r) {
    o["share"] = r.share;
    put_credentials(o, r.secret, r.statement);
    o["path"] = r.path;
    if (r.offset) o["offset"] = r.offset;
    if (r.listing) o["listing"] = *r.listing;
  }
  void operator()(const ShareRequest::Read& r) {
    o["share"] = r.share;
    put_credentials(o, r.secret, r.statement);
    o["path"] = r.path;
    o["offset"] = r.offset;
    o["len"] = r.len;
    // Nested as its own object, in which an unknown time stays null:
    // `"expect":{"size":10,"modified":null}`.
    if (r.expect) o["expect"] = stamp_json(*r.expect);
  }
  // Doesn't go through `put_credentials`: there is no secret, and the statement is written in any
  // case.
  void operator()(const ShareRequest::AskForAccess& r) {
    o["share"] = r.share;
    o["statement"] = r.statement;
  }
};

struct ResponseWriter {
  Json& o;
  void operator()(const Response::Paired& r) { o["server_name"] = r.server_name; }
  void operator()(const Response::Drives& r) { o["drives"] = list_json(r.drives, drive_json); }
  void operator()(const Response::Entries& r) {
    o["entries"] = list_json(r.entries, entry_json);
    if (r.listing) o["listing"] = *r.listing;
  }
  void operator()(const Response::FileData& r) {
    o["size"] = r.size;
    o["offset"] = r.offset;
    o["len"] = r.len;
  }
  void operator()(const Response::Error& r) { o["message"] = r.message; }
  void operator()(const Response::SearchResults& r) { o["items"] = list_json(r.items, item_json); }
  void operator()(const Response::ThumbnailData& r) {
    o["width"] = r.width;
    o["height"] = r.height;
    o["len"] = r.len;
  }
  void operator()(const Response::FileDetails& r) {
    // Must stay nested: the item has a `kind` of its own, which would overwrite the response's tag
    // in a flat object.
    o["item"] = item_json(r.item);
    Json details = Json::object();
    for (const auto& [k, v] : r.details) details[k] = v;  // the map keeps byte order
    o["details"] = std::move(details);
    Json tags = Json::array();
    for (const auto& t : r.tags) tags.push_back(t);
    o["tags"] = std::move(tags);
  }
  void operator()(const Response::CatalogDrives& r) { o["drives"] = list_json(r.drives, catalog_drive_json); }
  void operator()(const Response::CatalogEntries& r) {
    o["entries"] = list_json(r.entries, item_json);
    if (r.listing) o["listing"] = *r.listing;
  }
  void operator()(const Response::TranscriptSegments& r) {
    o["language"] = opt(r.language);
    o["segments"] = list_json(r.segments, segment_json);
  }
  void operator()(const Response::BackupTargets& r) {
    o["allowed"] = r.allowed;
    o["drives"] = list_json(r.drives, drive_json);
    o["folder"] = r.folder;
    Json room = Json::array();
    for (uint64_t v : r.room) room.push_back(v);
    o["room"] = std::move(room);
  }
  void operator()(const Response::BackupStatus& r) {
    o["received"] = r.received;
    o["done"] = opt(r.done);
  }
  void operator()(const Response::Authenticated& r) { o["certificate"] = r.certificate; }
  void operator()(const Response::Shared& r) { put_shared_item(o, r.item); }
  void operator()(const Response::AccessAsked&) {}
};

}  // namespace

// The writer holds a reference to `o`, so the visit adds to the tagged object in place. A request
// without fields ends up with `op` alone.
std::string to_json(const Request& request) {
  Json o = tagged("op", request.op());
  std::visit(RequestWriter{o}, request.value);
  return kv::json::compact(o);
}

std::string to_json(const ShareRequest& request) {
  Json o = tagged("op", request.op());
  std::visit(ShareRequestWriter{o}, request.value);
  return kv::json::compact(o);
}

std::string to_json(const Response& response) {
  Json o = tagged("kind", response.kind());
  std::visit(ResponseWriter{o}, response.value);
  return kv::json::compact(o);
}

// Keeps only the text; the error's kind doesn't travel. `answer_or_failure` is the way back on the
// receiving side.
Response error_answer(const kv::Error& failure) { return Response::Error{failure.to_string()}; }

// Turns an error answer into a failed Result and lets other answers through unchanged. The listing
// case is found by comparing the whole text, so context added to that error before `error_answer`
// would make it an ordinary failure here.
Result<Response> answer_or_failure(Response answer) {
  if (const auto* e = answer.get_if<Response::Error>()) {
    // The one failure a reader acts on by its kind: the answer carries only the text.
    if (e->message == kListingGoneText) return listing_gone();
    return kv::Error(e->message);
  }
  return answer;
}

// Puts the whole answer into the message as JSON, so its length grows with the answer's lists.
kv::Error unexpected_response(const Response& answer) {
  return kv::Error("unexpected response: " + to_json(answer), ErrorKind::InvalidData);
}

}  // namespace kv::remote::protocol
