// The writers of the probe, preview and embed stages, the model check before
// embedding, tag words, the camera text and the stored media-facts JSON.

#include <algorithm>

#include "core/src/json.h"
#include "core/src/unicode.h"
#include "index/src/enrich/enrich.h"
#include "index/src/scan.h"

namespace kv::index::enrich {

namespace {

// The first run of characters that are not white space.
std::string_view first_word(std::string_view s) {
  // The result is a view into `s` and must not outlive it; blank input gives an empty view.
  size_t i = 0;
  // Only ASCII white space counts. The unsigned type keeps the bytes of multi-byte UTF-8
  // characters above this range.
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
  size_t j = i;
  while (j < s.size() && !is_space(static_cast<unsigned char>(s[j]))) ++j;
  return s.substr(i, j - i);
}

std::string lower(std::string_view s) { return unicode::to_lower(s); }

// Binds null for an empty value instead of skipping it. SQLite keeps bindings when a statement is
// reset, so a skipped parameter could carry the previous file's value into this row.
template <class T>
void bind_opt(db::Stmt& st, int i, const std::optional<T>& v) {
  if (v) st.bind(i, *v);
  else st.bind(i, std::nullopt);
}

// The statement that marks one file's stage failed with its error (?2) and counts the
// attempt; `stage` is one of the fixed column prefixes.
Result<db::Stmt> prepare_failure(db::Connection& conn, std::string_view stage) {
  // A column name cannot be a bound parameter, so the prefix is joined into the SQL text and must
  // never come from data.
  std::string st(stage);
  return db::Stmt::prepare(conn, "UPDATE files SET " + st + "_state = 2, " + st + "_attempts = " + st +
                                     "_attempts + 1, error = ?2 WHERE id = ?1");
}

}  // namespace

// Avoids naming the maker twice: "Acme Corp" with "ACME X1" gives "ACME X1", while "Acme Corp"
// with "X1" gives "Acme Corp X1". If only one of the two is known, it is returned alone.
std::optional<std::string> camera_name(const media::MediaInfo& info) {
  const auto& make = info.camera_make;
  const auto& model = info.camera_model;
  if (!make && !model) return std::nullopt;
  if (!model) return *make;
  if (!make) return *model;
  std::string_view word = first_word(*make);
  // `rfind` at position 0 is a prefix test, made on lower-cased text. It does not ask for a word
  // boundary, so "AcmeX1" also matches "Acme".
  if (!word.empty() && lower(*model).rfind(lower(word), 0) == 0) return *model;
  return *make + " " + *model;
}

// Leaves out facts that are null or an empty object, then writes the rest with sorted keys. Only
// the top level is treated this way; nested values pass through as they are, and empty strings
// stay.
std::string compact_json(const media::MediaInfo& info) {
  json::Json j = media::MediaInfo::serialize(info);
  std::vector<std::pair<std::string, json::Json>> kept;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null() || (it.value().is_object() && it.value().empty())) continue;
    kept.emplace_back(it.key(), it.value());
  }
  // Sorting by key keeps the insertion order below independent of the order the serializer gave.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Json out = json::Json::object();
  for (auto& [k, v] : kept) out[k] = std::move(v);
  return json::compact(out);
}

// Joins the kind's words and the known facts with single spaces into one string. Absent facts
// leave no gap, and repeated words are not removed.
std::string meta_words(media::MediaKind kind, const media::MediaInfo& info) {
  std::vector<std::string_view> words;
  words.push_back(scan::kind_words(kind));
  for (const auto* v : {&info.format, &info.video_codec, &info.audio_codec, &info.camera_make, &info.camera_model,
                        &info.lens}) {
    if (*v) words.push_back(**v);
  }
  // Only the values of the extra facts are used, not their keys.
  for (const auto& [k, v] : info.extra) words.push_back(v);
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Stores a batch in one transaction and returns the done and failed counts after the commit. A
// failed probe touches only state, attempts and error, so facts from an earlier probe remain in
// the row.
Result<std::pair<uint64_t, uint64_t>> write_probes(db::Connection& conn, const std::vector<ProbeOutcome>& batch) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  KV_TRY(db::Stmt done, db::Stmt::prepare(conn,
                                          "UPDATE files SET probe_state = 1, format = ?2, width = ?3, height = ?4, "
                                          "duration = ?5, frame_rate = ?6, video_codec = ?7, audio_codec = ?8, "
                                          "captured_at = ?9, camera = ?10, lens = ?11, iso = ?12, gps_lat = ?13, "
                                          "gps_lon = ?14, metadata_json = ?15, meta_words = ?16 WHERE id = ?1"));
  KV_TRY(db::Stmt failed, prepare_failure(conn, "probe"));
  uint64_t ok_count = 0, failed_count = 0;
  for (const auto& o : batch) {
    if (!o.value) {
      failed.bind(1, o.id).bind(2, o.failure);
      KV_CHECK(failed.run());
      ++failed_count;
      continue;
    }
    const media::MediaInfo& m = o.value->info;
    done.bind(1, o.id).bind(2, m.format);
    // The statement is reused for the whole batch, so each of its parameters is bound again for
    // every file, with null where a fact is absent.
    bind_opt(done, 3, m.width ? std::optional<int64_t>(*m.width) : std::nullopt);
    bind_opt(done, 4, m.height ? std::optional<int64_t>(*m.height) : std::nullopt);
    bind_opt(done, 5, m.duration_secs);
    bind_opt(done, 6, m.frame_rate);
    done.bind(7, m.video_codec).bind(8, m.audio_codec).bind(9, m.captured_at).bind(10, camera_name(m));
    done.bind(11, m.lens);
    bind_opt(done, 12, m.iso ? std::optional<int64_t>(*m.iso) : std::nullopt);
    if (m.gps) done.bind(13, m.gps->first).bind(14, m.gps->second);
    else done.bind(13, std::nullopt).bind(14, std::nullopt);
    done.bind(15, compact_json(m)).bind(16, meta_words(o.value->kind, m));
    KV_CHECK(done.run());
    ++ok_count;
  }
  KV_CHECK(tx.commit());
  return std::make_pair(ok_count, failed_count);
}

// A new preview sets the frames and vision stages back to 0 with no attempts and deletes the
// file's frame rows, so both are worked out again. A failed preview leaves those stages and rows
// alone.
Result<PreviewWrite> write_previews(db::Connection& conn, const std::vector<PreviewOutcome>& batch) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  KV_TRY(db::Stmt done, db::Stmt::prepare(conn,
                                          "UPDATE files SET preview_state = 1, thumb_width = ?2, thumb_height = ?3, "
                                          "frames_state = 0, frames_attempts = 0, vision_state = 0, "
                                          "vision_attempts = 0 WHERE id = ?1"));
  KV_TRY(db::Stmt frames, db::Stmt::prepare(conn, "DELETE FROM frames WHERE file_id = ?"));
  KV_TRY(db::Stmt failed, prepare_failure(conn, "preview"));
  PreviewWrite out;
  for (const auto& o : batch) {
    if (!o.value) {
      failed.bind(1, o.id).bind(2, o.failure);
      KV_CHECK(failed.run());
      ++out.failed;
      continue;
    }
    done.bind(1, o.id).bind(2, static_cast<int64_t>(o.value->first)).bind(3, static_cast<int64_t>(o.value->second));
    KV_CHECK(done.run());
    frames.bind(1, o.id);
    KV_CHECK(frames.run());
    // `sqlite3_changes` tells of the latest completed insert, update or delete, so it must be read
    // right after the frames delete. Only files that really had frame rows are listed.
    if (sqlite3_changes(conn.get()) > 0) out.frames_removed.push_back(o.id);
    ++out.done;
  }
  KV_CHECK(tx.commit());
  return out;
}

// Rebuilds the joined labels from the tags table, so it belongs after any change to a file's tags.
// `group_concat` over no rows is null, which `coalesce` turns into an empty string.
Status refresh_tag_words(db::Connection& conn, int64_t file_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "UPDATE files SET tag_words = coalesce((SELECT group_concat(tag, ' ') "
                                        "FROM tags WHERE file_id = ?1), '') WHERE id = ?1"));
  st.bind(1, file_id);
  return st.run();
}

// Opens no transaction and does not update `tag_words`; the callers here do both around it.
Status replace_tags(db::Connection& conn, int64_t file_id, std::string_view source,
                    const std::vector<std::pair<std::string, float>>& tags) {
  // A label is one row per file; the source that named it first keeps it, so that
  // replacing one source's labels never removes a label another source gave.
  KV_TRY(db::Stmt del, db::Stmt::prepare(conn, "DELETE FROM tags WHERE file_id = ? AND source = ?"));
  // On a conflict only the score can change. If "vision" stored a label at 0.6 and "clip" brings
  // it at 0.7, the row keeps "vision" as its source and takes 0.7.
  KV_TRY(db::Stmt ins, db::Stmt::prepare(conn,
                                         "INSERT INTO tags (file_id, tag, score, source) VALUES (?1, ?2, ?3, ?4) "
                                         "ON CONFLICT (file_id, tag) DO UPDATE SET score = max(score, excluded.score)"));
  del.bind(1, file_id).bind(2, source);
  KV_CHECK(del.run());
  for (const auto& [tag, score] : tags) {
    ins.bind(1, file_id).bind(2, tag).bind(3, static_cast<double>(score)).bind(4, source);
    KV_CHECK(ins.run());
  }
  return ok();
}

// Vector, labels and state of each file are written in one transaction, so the state is not
// committed as done without its vector. A failed file keeps the vector and labels it had.
Result<std::pair<uint64_t, uint64_t>> write_embeddings(db::Connection& conn, std::string_view model_id,
                                                       const std::vector<EmbedOutcome>& batch) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  KV_TRY(db::Stmt vec, db::Stmt::prepare(conn,
                                         "INSERT OR REPLACE INTO embeddings (file_id, model_id, vector) "
                                         "VALUES (?1, ?2, ?3)"));
  // Marks the file done and rebuilds its label words in a single update, which spares a call to
  // `refresh_tag_words`. It must therefore run after `replace_tags`.
  KV_TRY(db::Stmt done, db::Stmt::prepare(conn,
                                          "UPDATE files SET embed_state = 1, tag_words = coalesce((SELECT "
                                          "group_concat(tag, ' ') FROM tags WHERE file_id = ?1), '') WHERE id = ?1"));
  KV_TRY(db::Stmt failed, prepare_failure(conn, "embed"));
  uint64_t ok_count = 0, failed_count = 0;
  for (const auto& o : batch) {
    if (!o.value) {
      failed.bind(1, o.id).bind(2, o.failure);
      KV_CHECK(failed.run());
      ++failed_count;
      continue;
    }
    vec.bind(1, o.id).bind(2, model_id).bind_blob(3, embed::to_blob(o.value->vector));
    KV_CHECK(vec.run());
    KV_CHECK(replace_tags(conn, o.id, "clip", o.value->tags));
    done.bind(1, o.id);
    KV_CHECK(done.run());
    ++ok_count;
  }
  KV_CHECK(tx.commit());
  return std::make_pair(ok_count, failed_count);
}

// Does nothing when the stored model id matches. With another id, or none stored, it clears what
// earlier models left and sends files back to the embed stage, since vectors of different models
// cannot be compared. It has to run before new embeddings are written.
Status prepare_model(db::Connection& conn, Embedder& embedder) {
  std::string id = embedder.id();
  KV_TRY(auto stored, db::get_meta(conn, "embed_model"));
  if (stored && *stored == id) return ok();
  KV_TRY(auto tx, db::Transaction::begin(conn));
  // Rows that already carry the new id are kept.
  for (const char* sql : {"DELETE FROM embeddings WHERE model_id != ?", "DELETE FROM frame_embeddings WHERE model_id != ?"}) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
    st.bind(1, id);
    KV_CHECK(st.run());
  }
  // The order matters: the first statement finds its files through their "clip" rows, so it must
  // run before those are deleted, and it leaves them out of the words itself. The last one
  // requeues done and failed files alike, with fresh attempts.
  KV_CHECK(conn.exec(
      "UPDATE files SET tag_words = coalesce((SELECT group_concat(tag, ' ') FROM tags t WHERE t.file_id = files.id "
      "AND t.source != 'clip'), '') WHERE id IN (SELECT DISTINCT file_id FROM tags WHERE source = 'clip');"
      "DELETE FROM tags WHERE source = 'clip';"
      "UPDATE files SET embed_state = 0, embed_attempts = 0 WHERE embed_state IN (1, 2);"));
  // The id is stored in the same transaction as the clearing, so it cannot match on the next call
  // unless the clearing was committed too.
  KV_CHECK(db::set_meta(conn, "embed_model", id));
  return tx.commit();
}

}  // namespace kv::index::enrich
