// The frames stage of an enrichment pass.

#include "index/src/enrich/frames.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "core/src/fs.h"
#include "index/src/enrich/enrich.h"
#include "index/src/enrich/inflight.h"
#include "index/src/enrich/pool.h"
#include "index/src/enrich/stages.h"
#include "index/src/thumbs.h"

namespace kv::index::enrich::frames {

namespace {

// A render worker's result for one video.
struct Rendered {
  // Milliseconds into the video, as asked of the renderer; results[i] answers times[i].
  std::vector<uint64_t> times;
  // Each moment has its own result, so one unreadable spot doesn't lose the rest of the video.
  std::vector<Result<Preview>> results;
  int64_t id = 0;
};

// Reads as cosine similarity when both vectors have length 1, which is how the limits in keep use
// it. Extra numbers in the longer vector are ignored.
float dot(const Vector& a, const Vector& b) {
  float s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
  return s;
}

// Floats in IEEE total order (as a signed integer key).
int32_t total_order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  // Negative floats grow in bit value as they get smaller, so their lower bits are flipped: -2.0
  // then sorts below -1.0, and both below 0. NaN gets a fixed place as well, which a plain float
  // comparison can't give.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// Lets store know which pictures belong to rows that stay when the new moments can't be saved.
Result<std::set<uint64_t>> stored_times(db::Connection& conn, int64_t file_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT t_ms FROM frames WHERE file_id = ?"));
  st.bind(1, file_id);
  std::set<uint64_t> out;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    out.insert(static_cast<uint64_t>(st.i64(0)));
  }
  return out;
}

// Runs the frames stage for one drive. run settles the states, re-embeds videos that lack vectors,
// then sends the rest through render_pool. Workers there only render; store picks the moments to
// keep, saves pictures and rows, and records failures. stop_ is set once the drive is found gone,
// and ends the remaining work without blaming the videos.
class Stage {
 public:
  // The options, control, report and render function are held by reference and must outlive the
  // stage, while the root path is copied. drive_ notes the device here, before any work.
  Stage(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
        ScanControl& control, ScanReport& report, const Renderer& render)
      : index_(index), drive_id_(drive_id), root_(root), pass_(pass), control_(control), report_(report),
        render_(render), drive_(root) {}

  Status run() {
    embedder_ = pass_.embeddings ? index_.embedder() : nullptr;
    // Must come before pending, which relies on the states and attempt counts this sets.
    KV_CHECK(index_.write([&](db::Connection& c) { return prepare(c, drive_id_, pass_.retry_failed); }));
    // Vectors of another model have to be gone before missing_vectors is asked, so that the videos
    // they belonged to are listed.
    if (embedder_) KV_CHECK(index_.write([&](db::Connection& c) { return prepare_model(c, *embedder_); }));
    KV_TRY(auto jobs, index_.read([&](db::Connection& c) { return pending(c, drive_id_); }));
    std::vector<int64_t> missing;
    if (embedder_) {
      std::string model = embedder_->id();
      KV_TRY(auto ids, index_.read([&](db::Connection& c) { return missing_vectors(c, drive_id_, model); }));
      missing = std::move(ids);
    }
    control_.update([&](ScanProgress& p) {
      p.phase = 5;
      p.frames_done = 0;
      p.frames_failed = 0;
      p.frames_total = jobs.first.size() + jobs.second.size() + missing.size();
    });
    // These videos already have their moments stored, so they are embedded from the saved pictures
    // without decoding the video again.
    for (int64_t id : missing) {
      if (control_.cancelled() || stop_.load()) break;
      KV_CHECK(reembed_file(id));
    }
    KV_CHECK(render_pool(jobs.first, std::max<uint32_t>(pass_.workers, 1)));
    // Blackmagic RAW clips one at a time: their decoder is single-threaded.
    KV_CHECK(render_pool(jobs.second, 1));
    // The caller sees report.gone and skips the later stages.
    if (stop_.load()) report_.gone = true;
    return ok();
  }

 private:
  Status render_pool(const std::vector<Job>& jobs, uint32_t workers) {
    if (jobs.empty() || control_.cancelled() || stop_.load()) return ok();
    Inflight journal(index_.root(), "frames");
    std::function<std::optional<Rendered>(const Job&)> work = [&](const Job& job) -> std::optional<Rendered> {
      // The duration alone decides the moments, so a retry of an unchanged video asks for the same
      // ones.
      Rendered r{moments(job.duration), {}, job.id};
      journal.start(job.id);
      auto got = guarded([&]() -> Result<std::vector<Result<Preview>>> {
        return render_(root_ / job.path, r.times, kFramePx);
      });
      journal.end(job.id);
      if (got.ok()) {
        r.results = std::move(*got);
      } else {
        // A failure of the whole call is copied to each moment, so store has a single way to
        // handle errors. With no moments the list stays empty and store falls back to "no frames".
        for (size_t i = 0; i < r.times.size(); ++i) r.results.push_back(got.error());
      }
      return r;
    };
    std::function<Status(std::vector<Rendered>&)> store_all = [&](std::vector<Rendered>& batch) -> Status {
      for (auto& r : batch) {
        // Results that arrive after a stop are dropped without a write, so these videos keep their
        // state and attempts and are picked up by a later pass.
        if (control_.cancelled() || stop_.load()) continue;
        KV_CHECK(store(r));
      }
      return ok();
    };
    return run_pool(workers, jobs, pass_, control_, stop_, PoolLimits{workers, 1}, work, store_all);
  }

  // The report and progress change after the row is written, so a failed write isn't counted as a
  // failed video.
  Status failed(int64_t id, const std::string& text) {
    KV_CHECK(index_.write([&](db::Connection& c) { return fail(c, id, text); }));
    report_.failed += 1;
    control_.update([](ScanProgress& p) { p.frames_failed += 1; });
    return ok();
  }

  // Turns one video's rendered moments into stored ones. Some moments may fail; the video fails
  // when none could be rendered, or when saving the pictures or rows goes wrong.
  Status store(Rendered& r) {
    index_.trim_memory();
    std::optional<std::string> first_error;
    std::vector<std::pair<uint64_t, Preview>> rendered;
    // Bounded by both lists, because the renderer may return fewer results than moments asked for.
    for (size_t i = 0; i < r.results.size() && i < r.times.size(); ++i) {
      if (r.results[i].ok()) rendered.emplace_back(r.times[i], std::move(*r.results[i]));
      else if (!first_error) first_error = r.results[i].error().to_string();
    }
    // keep compares each moment with the last one kept and counts anchors by position, so both
    // need time order.
    std::sort(rendered.begin(), rendered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (rendered.empty()) {
      // A drive that went (or was swapped) is not the video's fault.
      if (!drive_.still_there()) {
        stop_ = true;
        return ok();
      }
      return failed(r.id, "frames: " + first_error.value_or("no frames"));
    }
    // One slot per rendered moment, left empty when embeddings are off or a picture couldn't be
    // embedded. keep depends on the lengths matching.
    std::vector<std::optional<Vector>> vectors(rendered.size());
    if (embedder_) {
      std::vector<std::string> pictures;
      for (const auto& [t, p] : rendered) pictures.push_back(p.jpeg);
      vectors = embed(*embedder_, pictures);
    }
    std::vector<std::vector<uint8_t>> signatures(rendered.size());
    if (auto engine = index_.renderer()) {
      for (size_t i = 0; i < rendered.size(); ++i) {
        auto sig = engine->luma_signature(rendered[i].second.jpeg);
        // A signature that can't be made stays empty, and keep then judges that moment by its
        // vector.
        if (sig.ok()) signatures[i] = std::move(*sig);
      }
    }
    std::vector<uint64_t> times;
    for (const auto& [t, p] : rendered) times.push_back(t);
    auto kept_flags = keep(times, signatures, vectors);
    std::vector<Kept> kept;
    std::set<uint64_t> kept_times;
    auto folder = thumbs::thumb_path(index_.root(), drive_id_, r.id).parent_path();
    // Read before write_frames deletes these rows, because the failure path below needs to know
    // which pictures to leave.
    KV_TRY(auto old_times, index_.read([&](db::Connection& c) { return stored_times(c, r.id); }));
    // New pictures first, then the rows, and only after they commit the old pictures
    // go: a crash in between leaves the old moments whole.
    std::optional<std::string> error;
    for (size_t i = 0; i < rendered.size(); ++i) {
      if (!kept_flags[i]) continue;
      const auto& [t, p] = rendered[i];
      auto saved = thumbs::write_thumb(thumbs::frame_thumb_path(index_.root(), drive_id_, r.id, t), p.jpeg);
      kept_times.insert(t);
      if (!saved.ok()) {
        error = "saving a frame: " + saved.error().to_string();
        break;
      }
      // The vector can be moved out now, since keep has finished with it.
      kept.push_back({std::move(vectors[i]), t, p.width, p.height});
    }
    if (!error) {
      auto written = index_.write([&](db::Connection& c) { return write_frames(c, r.id, kept, embedder_.get()); });
      if (written.ok()) {
        // Everything but the kept moments goes: with old pictures at 500 and 9500 and new ones at
        // 500 and 7000, the one at 9500 is removed.
        thumbs::remove_frames_in(folder, r.id, kept_times);
        index_.bump_generation();
        report_.sampled += 1;
        control_.update([](ScanProgress& p) { p.frames_done += 1; });
        return ok();
      }
      // A failed write joins the failed-save path: the pictures are cleaned up and the video is
      // marked failed.
      error = written.error().to_string();
    }
    // The old rows stand: only their pictures stay.
    thumbs::remove_frames_in(folder, r.id, old_times);
    return failed(r.id, "frames: " + *error);
  }

  // Gives the stored moments of one video vectors of the current model, made from their saved
  // pictures. Moments whose picture is unreadable are dropped, and a video left with none is put
  // back to pending.
  Status reembed_file(int64_t id) {
    index_.trim_memory();
    std::vector<std::pair<int64_t, uint64_t>> rows;
    KV_CHECK(index_.read([&](db::Connection& c) -> Status {
      KV_TRY(db::Stmt st, db::Stmt::prepare(c, "SELECT id, t_ms FROM frames WHERE file_id = ? ORDER BY t_ms"));
      st.bind(1, id);
      for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        rows.emplace_back(st.i64(0), static_cast<uint64_t>(st.i64(1)));
      }
      return ok();
    }));
    std::vector<int64_t> missing, readable;
    std::vector<std::string> pictures;
    for (const auto& [frame_id, t] : rows) {
      auto bytes = fs::read_file(thumbs::frame_thumb_path(index_.root(), drive_id_, id, t));
      if (!bytes.ok()) {
        missing.push_back(frame_id);
        continue;
      }
      readable.push_back(frame_id);
      pictures.push_back(std::move(*bytes));
    }
    // Done before the write begins, so the model's work doesn't hold the transaction open.
    // vectors[i] belongs to readable[i].
    auto vectors = embed(*embedder_, pictures);
    std::vector<Vector> obtained;
    std::string model = embedder_->id();
    // Tags that couldn't be scored leave the video as it was, like vectors that couldn't be
    // made: it still lacks them, so the next pass tries again.
    std::optional<Error> untagged;
    KV_CHECK(index_.write([&](db::Connection& c) -> Status {
      KV_TRY(auto tx, db::Transaction::begin(c));
      KV_TRY(db::Stmt del, db::Stmt::prepare(c, "DELETE FROM frames WHERE id = ?"));
      // A moment without a picture can't get a vector, so if its row stayed, missing_vectors would
      // list the video again on each pass.
      for (int64_t f : missing) {
        del.bind(1, f);
        KV_CHECK(del.run());
      }
      KV_TRY(db::Stmt ins, db::Stmt::prepare(c,
                                             "INSERT OR REPLACE INTO frame_embeddings (frame_id, model_id, vector) "
                                             "VALUES (?1, ?2, ?3)"));
      for (size_t i = 0; i < readable.size(); ++i) {
        // Moments the model failed on keep their row without a vector, which makes missing_vectors
        // return the video next time.
        if (!vectors[i]) continue;
        // Before a double colon, embed names the namespace; the functions of that name are passed
        // over.
        ins.bind(1, readable[i]).bind(2, model).bind_blob(3, embed::to_blob(*vectors[i]));
        KV_CHECK(ins.run());
        obtained.push_back(*vectors[i]);
      }
      if (!readable.empty()) {
        KV_CHECK(retag(c, id, *embedder_, obtained, &untagged));
        if (untagged) return ok();  // rolled back
      } else {
        // No picture was readable, so the moments must be sampled from the video again. The job
        // lists of this pass were read earlier, so that happens in a later one.
        KV_TRY(db::Stmt reopen, db::Stmt::prepare(c, "UPDATE files SET frames_state = 0, frames_attempts = 0 WHERE id = ?"));
        reopen.bind(1, id);
        KV_CHECK(reopen.run());
      }
      return tx.commit();
    }));
    if (untagged) {
      // Nothing was committed, so this shows in the progress alone: the video's state and attempts
      // are unchanged.
      control_.update([](ScanProgress& p) { p.frames_failed += 1; });
      return ok();
    }
    index_.bump_generation();
    // A video counts as done when at least one moment got a vector.
    bool any = !obtained.empty();
    control_.update([&](ScanProgress& p) { (any ? p.frames_done : p.frames_failed) += 1; });
    return ok();
  }

  Index& index_;
  int64_t drive_id_;
  std::filesystem::path root_;
  const PassOptions& pass_;
  ScanControl& control_;
  ScanReport& report_;
  const Renderer& render_;
  DriveCheck drive_;
  // Null when embeddings are off; reembed_file uses it unchecked, and run calls that with an
  // embedder present.
  std::shared_ptr<Embedder> embedder_;
  // Set by store and shared with the pool as its stop flag; run turns it into report.gone.
  std::atomic<bool> stop_{false};
};

}  // namespace

// Picks the times to sample, in milliseconds, ascending and spread evenly, leaving half a second
// free at both ends of videos longer than one second.
std::vector<uint64_t> moments(double d) {
  // Written as a negation so that NaN is refused too, as it fails every comparison.
  if (!(d > 0) || !std::isfinite(d)) return {};
  double ms = std::floor(d * 1000.0);
  // Keeps the value below 2 to the power of 64, beyond which the cast would be undefined.
  if (ms >= 1.8e19) return {};
  auto D = static_cast<uint64_t>(ms);
  // Too short for two margins of 500, so the middle is used: 800 ms gives 400. It also keeps D -
  // 1000 below from wrapping.
  if (D <= 1000) return {D / 2};
  // One moment per 10 seconds up to two minutes, then one per 20: 60 s gives 6, 120 s gives 12 and
  // 160 s gives 14, before the cap. Both formulas give 12 at 120, so there is no jump.
  double n_real = d <= 120 ? std::ceil(d / 10) : std::ceil((d - 120) / 20 + 12);
  uint64_t n = std::clamp<uint64_t>(static_cast<uint64_t>(n_real), 1, kMaxMoments);
  std::vector<uint64_t> out;
  // Each moment is the middle of one of n equal parts. For 20 s, n is 2 and 19000 ms are shared
  // out: 4750 and 14250, plus the 500 margin, give 5250 and 14750.
  for (uint64_t i = 0; i < n; ++i)
    out.push_back(static_cast<uint64_t>(std::floor((static_cast<double>(i) + 0.5) * static_cast<double>(D - 1000) /
                                                   static_cast<double>(n))) +
                  500);
  return out;
}

// Positions that are kept however alike the pictures are: up to four, spread from the first to the
// last. Ten moments give 0, 3, 6 and 9. A single moment is handled apart, as the formula would
// divide by zero.
std::vector<size_t> anchors(size_t k) {
  if (k == 0) return {};
  size_t m = std::min<size_t>(k, 4);
  if (m == 1) return {0};
  std::vector<size_t> out;
  for (size_t j = 0; j < m; ++j) out.push_back(j * (k - 1) / (m - 1));
  return out;
}

// The mean difference per byte, scaled to 0 for equal and 1 for opposite. {10, 20} against {20,
// 20} gives 10 / 510, about 0.02. Signatures that can't be compared count as fully different.
float signature_distance(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return 1.0f;
  uint32_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += uint32_t(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  return float(sum) / (float(a.size()) * 255.0f);
}

// Drops moments that look like the last one kept. Comparing with that one, not with the direct
// neighbour, means a slow change adds up until a moment is kept. The three lists must be equally
// long and in time order.
std::vector<bool> keep(const std::vector<uint64_t>& times, const std::vector<std::vector<uint8_t>>& signatures,
                       const std::vector<std::optional<Vector>>& vectors) {
  size_t k = times.size();
  std::vector<bool> out(k, false);
  auto anchor = anchors(k);
  std::optional<size_t> last;
  for (size_t l = 0; l < k; ++l) {
    bool keep_it = !last || std::find(anchor.begin(), anchor.end(), l) != anchor.end();
    if (!keep_it) {
      size_t p = *last;
      uint64_t gap = times[l] > times[p] ? times[l] - times[p] : 0;
      // After two minutes without a kept moment the next one is kept even if nothing changed.
      if (gap >= 120'000) {
        keep_it = true;
      } else {
        bool sigs = !signatures[l].empty() && !signatures[p].empty();
        bool vecs = vectors[l] && vectors[p];
        bool dup;
        if (sigs) {
          float delta = signature_distance(signatures[l], signatures[p]);
          if (vecs) {
            float s = dot(*vectors[l], *vectors[p]);
            // Close signatures lower the similarity needed to call it a duplicate. At similarity
            // 0.90, a distance of 0.02 drops the moment and 0.10 keeps it; at 0.97 both drop it.
            dup = delta <= 0.035f ? s >= 0.88f : s >= 0.96f;
          } else {
            dup = delta <= 0.035f;
          }
        } else {
          // With no signatures to compare, the vectors must be very close. With neither available
          // the moment is kept.
          dup = vecs && dot(*vectors[l], *vectors[p]) >= 0.96f;
        }
        keep_it = !dup;
      }
    }
    if (keep_it) {
      out[l] = true;
      last = l;
    }
  }
  return out;
}

// Brings the frames states in line with what probing and previews found, in one transaction. The
// last two steps have conditions that exclude each other, so no row is closed and reopened in the
// same call.
Status prepare(db::Connection& conn, int64_t drive_id, bool retry_failed) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  std::vector<const char*> steps;
  if (retry_failed) steps.push_back("UPDATE files SET frames_attempts = 0 WHERE drive_id = ?1 AND frames_state = 2");
  // An unknown duration is NULL, and NOT NULL is NULL again, which would not match. coalesce turns
  // it into 0, so a probed video without a duration is closed.
  steps.push_back(
      "UPDATE files SET frames_state = 3 WHERE drive_id = ?1 AND frames_state IN (0, 2) AND (kind != 'video' OR "
      "preview_state = 3 OR (probe_state = 1 AND NOT coalesce(duration > 0, 0)))");
  // Reopens videos that were closed earlier but now have both a thumbnail and a duration.
  steps.push_back(
      "UPDATE files SET frames_state = 0, frames_attempts = 0 WHERE drive_id = ?1 AND frames_state = 3 AND "
      "kind = 'video' AND preview_state = 1 AND duration > 0");
  for (const char* sql : steps) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
    st.bind(1, drive_id);
    KV_CHECK(st.run());
  }
  return tx.commit();
}

// Splits the work in two: "braw" files go to the second list, which run renders with one worker,
// and all others to the first.
Result<std::pair<std::vector<Job>, std::vector<Job>>> pending(db::Connection& conn, int64_t drive_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT id, parent, name, duration, ext FROM files WHERE drive_id = ?1 AND "
                                        "kind = 'video' AND preview_state = 1 AND duration > 0 AND (frames_state = 0 "
                                        "OR (frames_state = 2 AND frames_attempts < 2)) ORDER BY mtime DESC"));
  st.bind(1, drive_id);
  std::pair<std::vector<Job>, std::vector<Job>> out;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    std::string parent = st.text(1), name = st.text(2);
    // This Job is the frames stage's own type, filled by position with path, id and duration, so
    // the order of its fields matters here.
    Job j{parent.empty() ? name : parent + "/" + name, st.i64(0), st.f64(3)};
    (st.text(4) == "braw" ? out.second : out.first).push_back(std::move(j));
  }
  return out;
}

// Replaces a video's moments, vectors, tags and state in one transaction. Any error returns before
// the commit, so the earlier rows remain.
Status write_frames(db::Connection& conn, int64_t file_id, const std::vector<Kept>& kept, Embedder* embedder) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  KV_TRY(db::Stmt del, db::Stmt::prepare(conn, "DELETE FROM frames WHERE file_id = ?"));
  del.bind(1, file_id);
  KV_CHECK(del.run());
  KV_TRY(db::Stmt ins, db::Stmt::prepare(conn,
                                         "INSERT INTO frames (file_id, t_ms, width, height) VALUES (?1, ?2, ?3, ?4)"));
  KV_TRY(db::Stmt vec, db::Stmt::prepare(conn,
                                         "INSERT OR REPLACE INTO frame_embeddings (frame_id, model_id, vector) "
                                         "VALUES (?1, ?2, ?3)"));
  std::string model = embedder ? embedder->id() : "";
  std::vector<Vector> vectors;
  for (const auto& k : kept) {
    ins.bind(1, file_id).bind(2, k.t_ms).bind(3, static_cast<int64_t>(k.width)).bind(4, static_cast<int64_t>(k.height));
    KV_CHECK(ins.run());
    if (embedder && k.vector) {
      // The row id must be read right after the moment's insert, before the vector's insert adds a
      // row of its own.
      vec.bind(1, conn.last_insert_rowid()).bind(2, model).bind_blob(3, embed::to_blob(*k.vector));
      KV_CHECK(vec.run());
      vectors.push_back(*k.vector);
    }
  }
  // Called without a place for the tag error, so tags that can't be scored fail the whole write.
  if (embedder) KV_CHECK(retag(conn, file_id, *embedder, vectors));
  KV_TRY(db::Stmt done, db::Stmt::prepare(conn, "UPDATE files SET frames_state = 1 WHERE id = ?"));
  done.bind(1, file_id);
  KV_CHECK(done.run());
  return tx.commit();
}

Status fail(db::Connection& conn, int64_t file_id, std::string_view message) {
  // The second failure brings the attempts to 2, where pending stops offering the video.
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "UPDATE files SET frames_state = 2, frames_attempts = frames_attempts + 1, "
                                        "error = ?2 WHERE id = ?1"));
  st.bind(1, file_id).bind(2, message);
  return st.run();
}

// Finds sampled videos with at least one moment lacking a vector of this model, such as those
// sampled while embeddings were off. DISTINCT lists a video once however many of its moments are
// affected.
Result<std::vector<int64_t>> missing_vectors(db::Connection& conn, int64_t drive_id, std::string_view model_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT DISTINCT fr.file_id FROM frames fr JOIN files f ON f.id = fr.file_id "
                                        "WHERE f.drive_id = ?1 AND f.frames_state = 1 AND NOT EXISTS (SELECT 1 FROM "
                                        "frame_embeddings e WHERE e.frame_id = fr.id AND e.model_id = ?2)"));
  st.bind(1, drive_id).bind(2, model_id);
  std::vector<int64_t> out;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(st.i64(0));
  }
  return out;
}

// The result is as long as the input, with an empty slot for each picture that got no usable
// vector. Callers rely on equal positions.
std::vector<std::optional<Vector>> embed(Embedder& embedder, const std::vector<std::string>& pictures) {
  std::vector<std::optional<Vector>> out(pictures.size());
  uint32_t dim = embedder.dim();
  for (size_t at = 0; at < pictures.size(); at += kEmbedBatch) {
    size_t end = std::min(pictures.size(), at + kEmbedBatch);
    std::vector<std::string> batch(pictures.begin() + static_cast<ptrdiff_t>(at),
                                   pictures.begin() + static_cast<ptrdiff_t>(end));
    auto got = guarded([&]() -> Result<std::vector<Result<Vector>>> { return embedder.embed_images(batch); });
    // A failed call leaves its own batch empty and the next batches still run.
    if (!got.ok()) continue;
    for (size_t i = 0; i < got->size() && at + i < end; ++i) {
      // With 40 pictures the second batch starts at 32, so its result 3 lands in slot 35. A vector
      // of the wrong length is treated like a failed one.
      if ((*got)[i].ok() && (*got)[i]->size() == dim) out[at + i] = std::move(*(*got)[i]);
    }
  }
  return out;
}

// Merges the tags of several vectors into one list, keeping each label's best score: "beach" at
// 0.2 and 0.7 ends at 0.7.
std::vector<std::pair<std::string, float>> aggregate_tags(
    const std::vector<std::vector<std::pair<std::string, float>>>& per_vector) {
  std::map<std::string, float> best;
  for (const auto& tags : per_vector) {
    for (const auto& [label, score] : tags) {
      auto [it, added] = best.emplace(label, score);
      // NaN doesn't replace a score, and the next line lets any number replace NaN.
      if (added || std::isnan(score)) continue;
      if (std::isnan(it->second) || score > it->second) it->second = score;
    }
  }
  std::vector<std::pair<std::string, float>> out(best.begin(), best.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Sorting needs a consistent order, which plain float comparison lacks when NaN is present.
    // Equal scores fall back to the label, so the result doesn't vary between runs.
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  if (out.size() > 8) out.resize(8);
  return out;
}

// Scores the video's thumbnail vector together with its moment vectors and stores the merged
// "clip" tags. It opens no transaction; write_frames and reembed_file call it inside theirs.
Status retag(db::Connection& conn, int64_t file_id, Embedder& embedder, const std::vector<Vector>& moment_vectors,
             std::optional<Error>* untagged) {
  std::vector<Vector> all;
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT vector FROM embeddings WHERE file_id = ? AND model_id = ?"));
  st.bind(1, file_id).bind(2, embedder.id());
  KV_TRY(bool row, st.step());
  // The thumbnail may have no vector of this model yet, in which case the moments alone decide.
  if (row) all.push_back(embed::from_blob(st.blob(0)));
  st.reset();
  all.insert(all.end(), moment_vectors.begin(), moment_vectors.end());
  // With nothing to score, the existing tags are left alone.
  if (all.empty()) return ok();
  std::vector<Tags> per;
  for (const auto& v : all) {
    auto tags = embedder.tags_for(v, 8);
    if (!tags.ok()) {
      // The tags the video has stay: an empty merge would read as a video that matches no label.
      if (!untagged) return tags.error();
      *untagged = tags.error();
      return ok();
    }
    per.push_back(std::move(*tags));
  }
  // The tag words are built from the stored tags, so the tags must be replaced first.
  KV_CHECK(replace_tags(conn, file_id, "clip", aggregate_tags(per)));
  return refresh_tag_words(conn, file_id);
}

Status run_with(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
                ScanControl& control, ScanReport& report, const Renderer& render) {
  // The stage keeps a reference to render, which is fine because it ends before this call returns.
  Stage stage(index, drive_id, root, pass, control, report, render);
  return stage.run();
}

Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report) {
  auto engine = index.renderer();
  // Without the preview engine no video has a thumbnail to sample after.
  if (!engine) return ok();
  // The lambda holds its own share of the engine, so the engine lives as long as the render
  // function does.
  Renderer render = [engine](const std::filesystem::path& path, std::span<const uint64_t> times, uint32_t px) {
    return engine->render_frames(path, times, px);
  };
  return run_with(index, drive_id, root, pass, control, report, render);
}

}  // namespace kv::index::enrich::frames
