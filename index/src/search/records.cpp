/*
 * Turns the index's result structs into JSON objects and its enums into the words used there. Most
 * converters fill an object in whatever order suits and pass it through sorted() last, so the
 * order of their assignments has no meaning. The two for TimedText and Moment skip that pass and
 * are written in key order instead. put_hit is shared, so a file record carries the hit's keys at
 * its own top level.
 */
#include "index/src/search/records.h"

#include <algorithm>

namespace kv::index {

namespace {

// An absent value becomes null instead of a missing key, so an object has the same keys whatever
// the file lacks.
template <class T>
json::Json opt(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

// The hit's keys, added to `j`.
void put_hit(json::Json& j, const SearchHit& h) {
  // Left unsorted, because the FileRecord converter adds its own keys beside these and sorts once
  // at the end. A key reused there would replace the value set here.
  j["id"] = h.id;
  j["drive"] = h.drive;
  j["volume_id"] = opt(h.volume_id);
  j["online"] = h.online;
  j["path"] = h.path;
  j["name"] = h.name;
  j["kind"] = std::string(media::kind_text(h.kind));
  j["size"] = h.size;
  j["mtime"] = h.mtime;
  j["captured_at"] = opt(h.captured_at);
  j["width"] = opt(h.width);
  j["height"] = opt(h.height);
  j["duration_secs"] = opt(h.duration_secs);
  j["frame_rate"] = opt(h.frame_rate);
  j["format"] = opt(h.format);
  j["codec"] = opt(h.codec);
  j["camera"] = opt(h.camera);
  j["lens"] = opt(h.lens);
  j["has_thumbnail"] = h.has_thumbnail;
  j["score"] = h.score;
  j["matched"] = std::string(reason_text(h.matched));
  j["moment_ms"] = opt(h.moment_ms);
  j["snippet"] = opt(h.snippet);
}

}  // namespace

std::string_view reason_text(MatchReason reason) {
  switch (reason) {
    case MatchReason::Keyword: return "keyword";
    case MatchReason::Semantic: return "semantic";
    case MatchReason::Both: return "both";
    case MatchReason::Filter: return "filter";
    case MatchReason::Speech: return "speech";
    case MatchReason::OnScreenText: return "on_screen_text";
  }
  // Reached only by a value outside the enumerators, which a cast can produce. With no default
  // label above, a compiler can warn about a new enumerator that has no text.
  return "keyword";
}

StageStatus stage_from_number(int64_t n) {
  // The bound is the number of the last state, NotApplicable. A state added after it needs a
  // higher bound, or its stored 4 would read as Pending.
  return n >= 0 && n <= 3 ? static_cast<StageStatus>(n) : StageStatus::Pending;
}

std::string_view stage_text(StageStatus s) {
  switch (s) {
    case StageStatus::Pending: return "pending";
    case StageStatus::Done: return "done";
    case StageStatus::Failed: return "failed";
    case StageStatus::NotApplicable: return "not_applicable";
  }
  return "pending";
}

// Works recursively: array items keep their order but are sorted inside, scalars come back
// unchanged, and objects are refilled in key order.
json::Json sorted(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Pointers into `value` save a copy of each member before the recursion makes its own; they hold
  // because `value` isn't changed here.
  std::vector<std::pair<std::string, const json::Json*>> items;
  for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Json out = json::Json::object();
  for (const auto& [k, v] : items) out[k] = sorted(*v);
  return out;
}

json::Json to_json(const SearchHit& hit) {
  json::Json j = json::Json::object();
  put_hit(j, hit);
  return sorted(j);
}

json::Json to_json(StageStatus status) { return std::string(stage_text(status)); }

json::Json to_json(const std::optional<media::MediaInfo>& info) {
  if (!info) return nullptr;
  return sorted(media::MediaInfo::serialize(*info));
}

json::Json to_json(const TimedText& t) {
  json::Json j = json::Json::object();
  j["end_ms"] = opt(t.end_ms);
  // Whatever isn't Speech is written as ocr, so a third source would need its own word here.
  j["source"] = t.source == TextSource::Speech ? "speech" : "ocr";
  j["t_ms"] = opt(t.t_ms);
  j["text"] = t.text;
  // Already in byte order, where "_" comes before "e" and so t_ms before text; a new key has to go
  // in its place.
  return j;
}

json::Json to_json(const Moment& m) {
  json::Json j = json::Json::object();
  j["has_thumbnail"] = m.has_thumbnail;
  j["t_ms"] = m.t_ms;
  return j;
}

json::Json to_json(const FileRecord& r) {
  json::Json j = json::Json::object();
  put_hit(j, r.hit);
  j["ext"] = r.ext;
  j["first_seen"] = r.first_seen;
  j["info"] = to_json(r.info);
  json::Json tags = json::Json::array();
  // A tag is a two-item array such as ["beach", 0.5], so the order of r.tags survives the sorting;
  // an object keyed by tag would lose it.
  for (const auto& [tag, score] : r.tags) tags.push_back(json::Json::array({tag, score}));
  j["tags"] = std::move(tags);
  j["metadata"] = to_json(r.metadata);
  j["preview"] = to_json(r.preview);
  j["embedding"] = to_json(r.embedding);
  j["frames"] = to_json(r.frames);
  j["vision"] = to_json(r.vision);
  j["speech"] = to_json(r.speech);
  json::Json moments = json::Json::array();
  for (const auto& m : r.moments) moments.push_back(to_json(m));
  j["moments"] = std::move(moments);
  j["error"] = opt(r.error);
  j["thumb_width"] = opt(r.thumb_width);
  j["thumb_height"] = opt(r.thumb_height);
  return sorted(j);
}

json::Json to_json(const IndexedDrive& d) {
  json::Json j = json::Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["volume_id"] = opt(d.volume_id);
  j["online"] = d.online;
  j["mount_point"] = opt(d.mount_point);
  j["file_system"] = opt(d.file_system);
  j["total_bytes"] = d.total_bytes;
  j["files"] = d.files;
  j["bytes"] = d.bytes;
  j["thumbnails"] = d.thumbnails;
  j["first_seen"] = d.first_seen;
  j["last_seen"] = d.last_seen;
  j["scan_started"] = opt(d.scan_started);
  j["scan_finished"] = opt(d.scan_finished);
  return sorted(j);
}

json::Json to_json(const IndexStats& s) {
  json::Json j = json::Json::object();
  j["drives"] = s.drives;
  j["files"] = s.files;
  j["dirs"] = s.dirs;
  j["total_bytes"] = s.total_bytes;
  j["probed"] = s.probed;
  j["previewed"] = s.previewed;
  j["embedded"] = s.embedded;
  j["failed"] = s.failed;
  j["probe_pending"] = s.probe_pending;
  j["preview_pending"] = s.preview_pending;
  j["embed_pending"] = s.embed_pending;
  j["tags"] = s.tags;
  j["frames"] = s.frames;
  j["framed_videos"] = s.framed_videos;
  j["frames_pending"] = s.frames_pending;
  j["texts"] = s.texts;
  j["embed_model"] = opt(s.embed_model);
  json::Json kinds = json::Json::object();
  for (const auto& [k, n] : s.kinds) kinds[k] = n;
  j["kinds"] = std::move(kinds);
  j["db_bytes"] = s.db_bytes;
  j["thumb_bytes"] = s.thumb_bytes;
  return sorted(j);
}

}  // namespace kv::index
