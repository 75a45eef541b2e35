// The data routes: search, drives, status and facets, single files and folders, the
// applications for a file and the file actions.

#include <algorithm>
#include <chrono>

#include "core/src/format.h"
#include "core/src/unicode.h"
#include "index/src/search/catalog.h"
#include "library/src/api.h"

namespace kv::library::api {

namespace {

constexpr uint64_t kDefaultLimit = 200, kMaxLimit = 2000;

// Rounds down, which the cache checks count on: an age of 3.9 s is 3 and passes `<= 3`, so that
// list lives until just under 4 s. A negative span, from a clock set back, counts as 0.
uint64_t whole_seconds(Clock::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Bytes outside A to Z are left alone, so UTF-8 text stays intact.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A path's bytes needn't be valid UTF-8, but text in a JSON answer must be.
std::string text_of(const std::filesystem::path& p) { return unicode::from_utf8_lossy(p.string()); }

// The counted list of one facet, highest count first, ties in byte order.
Json top(const std::map<std::string, uint64_t>& counts, size_t keep) {
  std::vector<std::pair<std::string, uint64_t>> v(counts.begin(), counts.end());
  // The map hands over its entries in byte order and the stable sort keeps that order among equal
  // counts: a 2, b 5, c 2 becomes b, a, c. A plain sort could swap a and c.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (v.size() > keep) v.resize(keep);
  Json out = Json::array();
  for (const auto& [value, count] : v) out.push_back(Json{{"count", count}, {"value", value}});
  return out;
}

// The extension counted by the facets: after the last '.', ASCII letters lower-cased.
std::optional<std::string> facet_ext(const std::string& name) {
  // "a.tar.GZ" counts as "gz"; "README" and "name." have no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

}  // namespace

// Holds the lock while it reads, so requests that arrive together wait and share one list. Callers
// must not hold drives_mu_ already. They get a copy, which stays valid when the cache is dropped.
// A failed read isn't cached, and the next call tries again.
Result<Api::DriveList> Api::drive_list() {
  std::lock_guard lock(drives_mu_);
  auto now = clock_->now();
  if (drives_ && whole_seconds(now - drives_->taken) <= 3) return *drives_;
  KV_TRY(auto drives, index_->drives());
  DriveList list{now, std::move(drives), {}};
  // Two drives without a volume UUID may share a name: the name alone would mix them
  // up, so such a drive is named by the index's own key for it.
  std::map<std::string, int> names;
  // Names are counted without regard to ASCII case, so "Backup" and "BACKUP" clash. Drives with a
  // volume UUID are counted too.
  for (const auto& d : list.drives) ++names[ascii_lower(d.name)];
  std::map<int64_t, std::string> internal;
  KV_CHECK(index_->read([&](index::db::Connection& conn) -> Status {
    KV_TRY(auto st, index::db::Stmt::prepare(conn, "SELECT id, key FROM drives"));
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      internal[st.i64(0)] = st.text(1);
    }
    return ok();
  }));
  // Two drives named "Backup" without a UUID each get the index's key, while a lone "Photos" keeps
  // its name. A drive that isn't in `internal`, because it was missing from the second read, falls
  // back to its name as well.
  for (const auto& d : list.drives) {
    if (d.volume_id) list.keys[d.id] = *d.volume_id;
    else if (names[ascii_lower(d.name)] > 1 && internal.count(d.id)) list.keys[d.id] = internal[d.id];
    else list.keys[d.id] = d.name;
  }
  drives_ = list;
  return list;
}

void Api::drives_changed() {
  // The index is refreshed before the cached list is dropped. The other way round, a request in
  // between could build a list from the old state and keep it for seconds.
  if (index_) index_->refresh_drives();
  std::lock_guard lock(drives_mu_);
  drives_.reset();
}

Result<std::vector<index::IndexedDrive>> Api::indexed_drives() {
  KV_TRY(auto list, drive_list());
  return std::move(list.drives);
}

// Never fails: a UUID answers without the list, and when the list can't be read or lacks the
// drive, the drive's plain name is used.
std::string Api::drive_key(const index::SearchHit& hit) {
  if (hit.volume_id) return *hit.volume_id;
  auto list = drive_list();
  if (list.ok()) {
    if (auto it = list->keys.find(hit.drive_id); it != list->keys.end()) return it->second;
  }
  return hit.drive;
}

Json Api::hit_json(const index::SearchHit& hit) {
  Json j = index::to_json(hit);
  j["summary"] = index::catalog::summary_line(hit);
  j["drive_key"] = drive_key(hit);
  return j;
}

Json Api::search(const Query& q) {
  // A missing or unreadable number becomes 0, which is never treated as stale. With 7 as the
  // newest, search 5 is answered at once without touching the index, while 7 itself runs.
  uint64_t seq = number_u64(q, "seq").value_or(0);
  if (seq != 0 && seq < latest_seq_.load(std::memory_order_relaxed))
    return Json{{"seq", seq}, {"stale", true}, {"hits", Json::array()}};
  index::SearchOptions o;
  if (auto it = q.find("q"); it != q.end()) o.query = it->second;
  std::string mode = q.count("mode") ? q.at("mode") : "";
  // An unknown mode searches automatically, and an unknown sort below leaves the default of the
  // options in place.
  o.mode = (mode == "semantic" || mode == "meaning") ? index::SearchMode::Semantic
           : mode == "keyword"                        ? index::SearchMode::Keyword
                                                      : index::SearchMode::Auto;
  static const std::map<std::string, index::Sort> sorts = {
      {"newest", index::Sort::Newest},     {"oldest", index::Sort::Oldest}, {"largest", index::Sort::Biggest},
      {"smallest", index::Sort::Smallest}, {"name", index::Sort::Name}};
  if (auto it = q.find("sort"); it != q.end() && sorts.count(it->second)) o.sort = sorts.at(it->second);
  // Without a limit the page holds 200 hits; 0 is raised to 1 and 5000 cut to 2000.
  o.limit = std::clamp<uint64_t>(number_u64(q, "limit").value_or(kDefaultLimit), 1, kMaxLimit);
  o.offset = number_u64(q, "offset").value_or(0);
  auto started = clock_->now();
  bool installed = index_->embedder() != nullptr;
  auto r = index_->search(o);
  // A failed search is still a normal answer, with the error as one of its fields and the number
  // that ties it to its request.
  if (!r.ok()) {
    Json failed{{"seq", seq},           {"hits", Json::array()},        {"more", false},
                {"semantic", installed}, {"error", r.error().to_string()}};
    add_model_failure(failed);
    return failed;
  }
  Json hits = Json::array();
  // Each hit may need the drive list for its key; the list's cache keeps this from reading the
  // index anew for every hit.
  for (const auto& h : r->hits) hits.push_back(hit_json(h));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count();
  // A full page counts as a sign of more, so when exactly 200 hits exist and the limit is 200, the
  // next page comes back empty. The time is held at 0 or above in case the clock was set back.
  Json answer{{"seq", seq},
              {"hits", std::move(hits)},
              {"more", r->hits.size() == o.limit},
              {"ms", ms < 0 ? 0 : ms},
              {"semantic", installed}};
  // Search by meaning failed in an automatic search: the hits are keyword matches only.
  if (r->semantic_error) answer["semantic_error"] = *r->semantic_error;
  add_model_failure(answer);
  return answer;
}

Json Api::status() {
  // An empty status source is allowed and reads as no indexer running.
  std::optional<index::IndexerStatus> st = status_ ? status_() : std::nullopt;
  // Read before anything else: a change finished while this answer is made shows in the
  // next one, never in neither.
  const uint64_t changes = index_->shown_version();
  // The keys of the drives plugged in now: the page sees a drive come or go by them.
  auto list = drive_list();
  Json online = Json::array();
  // During a scan a failed drive list only leaves this array empty; when idle, the error becomes
  // the status line further down.
  if (list.ok()) {
    for (const auto& d : list->drives) {
      if (d.online) online.push_back(list->key_of(d));
    }
  }
  if (st && st->progress) {
    const index::ScanProgress& p = *st->progress;
    auto of = [](uint64_t done, uint64_t total) { return format::count(done) + " of " + format::count(total); };
    // Stays as it is for a phase outside 1 to 7. Phase 1 has no total, so it shows only the number
    // of files seen and leaves `counts` empty.
    std::string stage = "finishing up";
    std::optional<std::pair<uint64_t, uint64_t>> counts;
    switch (p.phase) {
      case 1: stage = "looking through files (" + format::count(p.seen) + ")"; break;
      case 2: counts = {p.probe_done, p.probe_total}; stage = "reading details, "; break;
      // Phases 3 and 4 share the thumbnails' counters, as the menu's line does.
      case 3:
      case 4: counts = {p.preview_done, p.preview_total}; stage = "thumbnails, "; break;
      case 5: counts = {p.frames_done, p.frames_total}; stage = "video frames, "; break;
      case 6: counts = {p.vision_done, p.vision_total}; stage = "reading text in pictures, "; break;
      case 7: counts = {p.speech_done, p.speech_total}; stage = "transcribing, "; break;
      default: break;
    }
    // With 3 of 10 files probed, phase 2 reads "reading details, 3 of 10".
    if (counts) stage += of(counts->first, counts->second);
    // Without counts, `done` and `total` are null, so a missing total can't be mistaken for zero.
    return Json{{"busy", true},
                {"changes", changes},
                {"line", "Indexing " + p.drive + ": " + stage},
                {"online", std::move(online)},
                {"done", counts ? Json(counts->first) : Json(nullptr)},
                {"total", counts ? Json(counts->second) : Json(nullptr)}};
  }
  if (!list.ok()) return Json{{"busy", false}, {"changes", changes}, {"line", "Index: " + list.error().to_string()}};
  uint64_t files = 0;
  for (const auto& d : list->drives) files += d.files;
  size_t n = list->drives.size();
  Json answer{{"busy", false},
              {"changes", changes},
              {"line", format::counted(files, "file", "files") + " on " + format::counted(n, "drive", "drives")},
              {"files", files},
              {"online", std::move(online)},
              {"semantic", index_->embedder() != nullptr}};
  add_model_failure(answer);
  return answer;
}

// Acts only on an answer whose "semantic" field is false; an answer without the field is taken as
// on and left unchanged. The field must therefore be set before the call.
void Api::add_model_failure(Json& answer) {
  // Search by meaning is off because the installed model didn't load: the page says why.
  if (answer.value("semantic", true)) return;
  if (auto why = index_->model_failure()) answer["model_error"] = *why;
}

Json Api::facets() {
  {
    std::lock_guard lock(facets_mu_);
    // Rounding down lets the counts live until just under 600 s.
    if (facets_ && whole_seconds(clock_->now() - facets_->first) <= 599) return facets_->second;
  }
  // The lock isn't held during the searches, so a slow count doesn't block other requests. Two
  // requests may then count at the same time, and the later one to finish replaces the cached
  // answer.
  std::map<std::string, uint64_t> cameras, lenses, codecs, exts;
  auto count = [](std::map<std::string, uint64_t>& m, const std::optional<std::string>& v) {
    if (v && !v->empty()) ++m[*v];
  };
  for (const char* kind : {"video", "raw", "photo", "audio", "doc"}) {
    index::SearchOptions o;
    o.query = std::string("kind:") + kind;
    o.mode = index::SearchMode::Keyword;
    o.sort = index::Sort::Newest;
    // Only the 5000 newest files of a kind are counted, so in a large index the numbers are those
    // of recent files, not totals.
    o.limit = 5000;
    auto r = index_->search(o);
    if (!r.ok()) continue;
    for (const auto& h : r->hits) {
      count(cameras, h.camera);
      count(lenses, h.lens);
      count(codecs, h.codec);
      count(exts, facet_ext(h.name));
    }
  }
  Json answer{{"camera", top(cameras, 30)}, {"lens", top(lenses, 30)}, {"codec", top(codecs, 30)},
              {"ext", top(exts, 40)}};
  std::lock_guard lock(facets_mu_);
  facets_ = std::make_pair(clock_->now(), answer);
  return answer;
}

Result<Json> Api::drives_json() {
  KV_TRY(auto list, drive_list());
  Json out = Json::array();
  for (const auto& d : list.drives) {
    Json j = index::to_json(d);
    // Comes from the same list that drive_key() reads, so a drive and its hits carry matching
    // keys.
    j["key"] = list.key_of(d);
    out.push_back(std::move(j));
  }
  return Json{{"drives", std::move(out)}};
}

Result<Json> Api::file(const Query& q) {
  auto id = number_i64(q, "id");
  if (!id) return Error("which file?", ErrorKind::InvalidInput);
  KV_TRY(auto rec, record_of(*id));
  std::string key = drive_key(rec.hit);
  Json details = Json::object();
  index::IndexCatalog catalog(index_);
  // Details and texts are extras: if either can't be read, its part stays empty and the file is
  // still described. Only a bad id or a missing record fails the whole request.
  if (auto info = catalog.file_info(key, rec.hit.path); info.ok()) {
    for (const auto& [label, value] : info->details) details[label] = value;
  }
  Json texts = Json::array();
  if (auto t = index_->texts(key, rec.hit.path); t.ok()) {
    for (const auto& x : *t) texts.push_back(index::to_json(x));
  }
  Json frames = Json::array();
  for (const auto& m : rec.moments) frames.push_back(index::to_json(m));
  // Asking where the file is can have a side effect: for a file that is gone, locate() has its
  // folder looked at again. `local` refers into this object, which must live until the answer is
  // built.
  auto where = locate(rec);
  const auto& local = where.path;
  return Json{{"file", index::to_json(rec)},
              {"gone", where.state == index::Whereabouts::State::Gone},
              {"unreachable", where.state == index::Whereabouts::State::Unreachable},
              {"summary", index::catalog::summary_line(rec.hit)},
              {"drive_key", key},
              {"details", std::move(details)},
              {"moments", Json{{"frames", std::move(frames)}, {"texts", std::move(texts)}}},
              {"local_path", local ? Json(text_of(*local)) : Json(nullptr)}};
}

Result<Json> Api::list(const Query& q) {
  auto drive = q.find("drive");
  if (drive == q.end()) return Error("which drive?", ErrorKind::InvalidInput);
  std::string path = q.count("path") ? q.at("path") : "";
  KV_TRY(auto entries, index_->list_dir(drive->second, path));
  Json out = Json::array();
  for (const auto& e : entries) {
    Json j;
    // An entry with a hit is a file and gets the same fields as in a search; one without is a
    // folder, whose time is null when unknown.
    if (e.hit) {
      j = hit_json(*e.hit);
      j["is_dir"] = false;
    } else {
      j = Json{{"is_dir", true}, {"name", e.name}, {"path", e.path}, {"mtime", e.mtime ? Json(*e.mtime) : Json(nullptr)}};
    }
    out.push_back(std::move(j));
  }
  return Json{{"drive", drive->second}, {"path", path}, {"entries", std::move(out)}};
}

Result<Json> Api::apps(const Query& q) {
  auto id = number_i64(q, "id");
  if (!id) return Error("which file?", ErrorKind::InvalidInput);
  KV_TRY(auto rec, record_of(*id));
  auto local = local_path(rec);
  // No local path is a normal answer here, with an empty list and the drive's name, not an error.
  if (!local) return Json{{"apps", Json::array()}, {"offline", true}, {"drive", rec.hit.drive}};
  Json apps = Json::array();
  for (const auto& a : desktop_->apps_for(local->string()))
    apps.push_back(Json{{"name", a.name}, {"path", a.path}, {"default", a.is_default}});
  return Json{{"apps", std::move(apps)}};
}

Reply Api::action(std::string_view body, const Query& q) {
  std::string action;
  int64_t id = 0;
  std::optional<std::string> app;
  if (!body.empty()) {
    // With exceptions switched off, bad JSON comes back as a discarded value, which the first
    // check below catches.
    Json j = Json::parse(body, nullptr, false);
    std::string problem;
    // Each check relies on the ones before it: a field is read only once the value is known to be
    // an object that has it. An id above the largest int64_t, such as 9223372036854775808, is
    // refused because the conversion below would turn it negative.
    if (j.is_discarded()) problem = "the body isn't JSON";
    else if (!j.is_object()) problem = "expected an object";
    else if (!j.contains("action")) problem = "missing field `action`";
    else if (!j["action"].is_string()) problem = "`action` must be a text";
    else if (!j.contains("id")) problem = "missing field `id`";
    else if (!j["id"].is_number_integer() ||
             (j["id"].is_number_unsigned() && j["id"].get<uint64_t>() > uint64_t(INT64_MAX)))
      problem = "`id` must be a whole number";
    else if (j.contains("app") && !j["app"].is_null() && !j["app"].is_string()) problem = "`app` must be a text";
    if (!problem.empty()) return Reply::error(400, "bad action: " + problem);
    action = j["action"].get<std::string>();
    id = j["id"].get<int64_t>();
    if (j.contains("app") && j["app"].is_string()) app = j["app"].get<std::string>();
  } else {
    // Without a body, the action, the id and the optional app are taken from the query instead.
    auto a = q.find("action");
    auto n = number_i64(q, "id");
    if (a == q.end() || !n) return Reply::error(400, "bad action: an action and a file id");
    action = a->second;
    id = *n;
    if (auto it = q.find("app"); it != q.end()) app = it->second;
  }
  Outcome out = run_action(action, id, app);
  switch (out.kind) {
    case Outcome::Kind::Done: return Reply::json(Json{{"ok", true}});
    // Status 409 and the `offline` field set a missing drive apart from the 400 of a failed
    // action.
    case Outcome::Kind::Offline: {
      Reply r = Reply::json(Json{{"error", "Plug in " + out.drive + " to open this"}, {"offline", true}});
      r.status = 409;
      return r;
    }
    case Outcome::Kind::Failed: break;
  }
  // Only failures get here, and run_action fills in the error for each of them.
  return Reply::error(400, out.error->to_string());
}

// Needs both an index and a desktop, as neither is checked for null here.
Outcome Api::run_action(const std::string& action, int64_t id, const std::optional<std::string>& app) {
  auto failed = [](Error e) { return Outcome{Outcome::Kind::Failed, "", std::move(e)}; };
  auto done = [&](const Status& s) { return s.ok() ? Outcome{} : failed(s.error()); };
  auto rec = record_of(id);
  if (!rec.ok()) return failed(rec.error());
  auto where = locate(*rec);
  const auto& local = where.path;
  // Handled before the checks below because copying a path works without the file: a drive that is
  // unplugged can still give the last known place.
  if (action == "copy_path") {
    std::string text;
    if (local) {
      text = text_of(*local);
    } else {
      // Where the file was last seen: its drive's last mount point joined with its path.
      text = rec->hit.path;
      if (auto list = drive_list(); list.ok()) {
        // A drive last mounted at /mnt/a and a file b/c.jpg give /mnt/a/b/c.jpg. If no mount point
        // is known, the path within the drive is copied alone.
        for (const auto& d : list->drives) {
          if (d.id == rec->hit.drive_id && d.mount_point) text = text_of(std::filesystem::path(*d.mount_point) / rec->hit.path);
        }
      }
    }
    return done(desktop_->copy_text(text));
  }
  // These two states are tested before the missing path; otherwise a file without one would be
  // reported as an unplugged drive, although its drive is there.
  if (where.state == index::Whereabouts::State::Gone)
    return failed(Error("\u201c" + rec->hit.name + "\u201d was moved or deleted", ErrorKind::NotFound));
  if (where.state == index::Whereabouts::State::Unreachable)
    return failed(Error("Kelvarun can't reach \u201c" + rec->hit.name + "\u201d on " + rec->hit.drive,
                        ErrorKind::PermissionDenied));
  // This comes before the action's name is looked at, so even an unknown action on an absent drive
  // is answered as offline.
  if (!local) return Outcome{Outcome::Kind::Offline, rec->hit.drive, std::nullopt};
  std::string path = local->string();
  if (action == "open") return done(desktop_->open(path, std::nullopt));
  if (action == "reveal") return done(desktop_->reveal(path));
  if (action == "quicklook") return done(desktop_->quick_look(path));
  if (action == "open_with") {
    if (!app) return failed(Error("which app?"));
    // The app is named by the request, so it is checked before the file is handed to it.
    if (!desktop_->is_app(*app)) return failed(Error(*app + " isn't an app"));
    return done(desktop_->open(path, app));
  }
  return failed(Error("unknown action " + action));
}

index::Whereabouts Api::locate(const index::FileRecord& record) {
  // An offline drive and, further down, a failed lookup both give a default Whereabouts, so
  // callers see no error from here.
  if (!record.hit.online) return {};
  // The index finds the file on the mounted drive whose identity is the file's drive
  // (never another drive of the same name) and refuses a path that leaves that drive.
  auto found = index_->whereabouts(record);
  if (!found.ok()) return {};
  // The parent folder is passed on: "a/b/c.jpg" has "a/b" looked at again, and a file at the top
  // of the drive gives the empty path.
  if (found->state == index::Whereabouts::State::Gone && !found->drive_key.empty()) {
    // As a change there would: the folder that held it is looked at again.
    index_->look_again(found->drive_key, std::filesystem::path(record.hit.path).parent_path().generic_string());
  }
  return std::move(*found);
}

// Like locate(), this may send the indexer to look at the folder again.
std::optional<std::filesystem::path> Api::local_path(const index::FileRecord& record) {
  return locate(record).path;
}

std::optional<std::filesystem::path> Api::local_path_for(int64_t id) {
  if (!index_) return std::nullopt;
  auto rec = record_of(id);
  if (!rec.ok()) return std::nullopt;
  return local_path(*rec);
}

// A missing index, an unknown id, a failed read and a file without a preview all come back as
// nothing, so the caller can't tell why there is no picture.
std::optional<std::string> Api::thumb_jpeg(int64_t id) {
  if (!index_) return std::nullopt;
  auto rec = record_of(id);
  if (!rec.ok()) return std::nullopt;
  auto p = index_->preview_jpeg(drive_key(rec->hit), rec->hit.path, 512);
  if (!p.ok() || !*p) return std::nullopt;
  return std::move((*p)->jpeg);
}

std::optional<Described> Api::describe(int64_t id) {
  if (!index_) return std::nullopt;
  auto rec = record_of(id);
  if (!rec.ok()) return std::nullopt;
  auto where = locate(*rec);
  // The file counts as reachable when locate() found a local path. If this and the two flags after
  // it are all false, no reason is known beyond the file not being available now, as with an
  // unplugged drive.
  return Described{rec->hit.name, rec->hit.drive, where.path.has_value(),
                   where.state == index::Whereabouts::State::Gone,
                   where.state == index::Whereabouts::State::Unreachable};
}

}  // namespace kv::library::api
