// The enrichment pass: the order of the stages, and the probe, preview and embed stages.

#include "index/src/enrich/enrich.h"

#include <sys/stat.h>

#include "core/src/fs.h"
#include "index/src/enrich/inflight.h"
#include "index/src/enrich/pool.h"
#include "index/src/enrich/stages.h"
#include "index/src/thumbs.h"
#include "media/src/probe.h"

namespace kv::index {

namespace enrich {

namespace {

// Works through the files a drive still owes, stage by stage: each stage asks the index for its
// pending rows, hands them to a worker pool and writes the outcomes back in batches.
// Index::enrich_pending settles leftover journal entries, calls enrich::run for probing, previews
// and embeddings, then goes on to frames, vision and speech. The order matters, because embeddings
// and frames are taken from files whose preview is already done. The stages share the report, the
// scan control and a flag that says the drive went. A drive that goes ends the work with an ok
// status and report.gone set, not with an error.
media::MediaKind kind_from_text(std::string_view k) {
  using media::MediaKind;
  if (k == "image") return MediaKind::Image;
  if (k == "raw_image") return MediaKind::RawImage;
  if (k == "video") return MediaKind::Video;
  if (k == "audio") return MediaKind::Audio;
  if (k == "document") return MediaKind::Document;
  return MediaKind::Other;
}

// Any stat failure gives none, so callers can't tell a missing path from one that can't be
// examined.
std::optional<uint64_t> device_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

// What a worker makes of a failed probe or render: the failure to store, or none when
// the drive went (the gone flag is then set).
template <class V>
std::optional<Outcome<V>> failed_or_gone(int64_t id, std::string text, const DriveCheck& drive,
                                         std::atomic<bool>& gone) {
  // The drive is looked at after a failure, so files that succeed cost no extra stat. Without this
  // check, unplugging a drive would store a failure, and use up an attempt, for each file then in
  // work.
  if (!drive.still_there()) {
    gone = true;
    return std::nullopt;
  }
  return Outcome<V>{id, std::nullopt, std::move(text)};
}

}  // namespace

// root_ is declared before dev_, so it already holds the path when device_of reads it. The
// parameter has been moved from by then and must not be used instead.
DriveCheck::DriveCheck(std::filesystem::path root) : root_(std::move(root)), dev_(device_of(root_)) {}

bool DriveCheck::still_there() const {
  auto now = device_of(root_);
  if (!now) return false;
  // With device 41 at the start and 7 now the answer is false, as when an unmounted folder falls
  // back to the file system beneath it.
  return !dev_ || *dev_ == *now;
}

// Rethrowing is the way to sort a stored exception by type. The pointer must not be null, which
// std::rethrow_exception requires.
std::string crash_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a string from a null pointer is undefined, so a thrown null gets the fixed text.
    return s ? std::string(s) : std::string("decoder crashed");
  } catch (...) {
  }
  return "decoder crashed";
}

std::string failure_text(std::string_view prefix, const Error& e) {
  std::string text = e.to_string();
  // Searching backwards from position 0 tests the beginning of the text and nothing else. With the
  // prefix "metadata: ", "no streams" becomes "metadata: no streams", while "crashed: bad data"
  // stays as it is.
  if (text.rfind("crashed: ", 0) == 0) return text;
  return std::string(prefix) + text;
}

// The stage name becomes part of the column names, which SQL can't bind as parameters, so it must
// be a fixed word from the code and not outside input.
Result<std::vector<Job>> pending(db::Connection& conn, int64_t drive_id, std::string_view stage) {
  std::string col(stage);
  // A failed row comes back with 0 or 1 attempts and stays out from 2 on, until a pass with
  // retry_failed sets the count to 0. The literals 0, 2 and 2 have to match kPending, kFailed and
  // kMaxAttempts.
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT id, parent, name, kind FROM files WHERE drive_id = ?1 AND (" +
                                                  col + "_state = 0 OR (" + col + "_state = 2 AND " + col +
                                                  "_attempts < 2)) ORDER BY kind IN ('video', 'image', "
                                                  "'raw_image') DESC, mtime DESC"));
  st.bind(1, drive_id);
  std::vector<Job> jobs;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    std::string parent = st.text(1);
    std::string name = st.text(2);
    // Files at the top of the drive have an empty parent. Joining it anyway would give "/a.jpg",
    // which as a path is absolute and would replace the root in root / rel.
    jobs.push_back({st.i64(0), parent.empty() ? name : parent + "/" + name, kind_from_text(st.text(3))});
  }
  return jobs;
}

Result<std::vector<int64_t>> pending_embeds(db::Connection& conn, int64_t drive_id) {
  // A finished preview is required because embed reads the stored thumbnail, not the file on the
  // drive.
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT id FROM files WHERE drive_id = ?1 AND preview_state = 1 AND "
                                        "(embed_state = 0 OR (embed_state = 2 AND embed_attempts < 2)) "
                                        "ORDER BY mtime DESC"));
  st.bind(1, drive_id);
  std::vector<int64_t> ids;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    ids.push_back(st.i64(0));
  }
  return ids;
}

// Each id of a batch ends as one outcome, whether its thumbnail can't be read, the model fails or
// a vector comes back. One bad picture therefore doesn't hold up the others.
Status embed(Index& index, int64_t drive_id, Embedder& embedder, const std::vector<int64_t>& ids,
             ScanControl& control, ScanReport& report, const std::atomic<bool>& gone) {
  control.update([](ScanProgress& p) { p.phase = 4; });
  Inflight journal(index.root(), "embed");
  std::string model = embedder.id();
  uint32_t dim = embedder.dim();
  // 70 ids are taken as 32, 32 and 6. A stop is noticed between batches, and batches already
  // written stay written.
  for (size_t at = 0; at < ids.size(); at += kEmbedBatch) {
    if (control.cancelled() || gone.load()) break;
    size_t end = std::min(ids.size(), at + kEmbedBatch);
    std::vector<EmbedOutcome> outcomes;
    std::vector<int64_t> batch_ids;
    std::vector<std::string> pictures;
    for (size_t i = at; i < end; ++i) {
      auto bytes = fs::read_file(thumbs::thumb_path(index.root(), drive_id, ids[i]));
      if (!bytes.ok()) {
        // The stored text uses the cause when there is one, in place of the error wrapped around
        // it.
        const Error* sys = bytes.error().cause() ? bytes.error().cause() : &bytes.error();
        outcomes.push_back({ids[i], std::nullopt, "embedding: thumbnail: " + sys->to_string()});
        continue;
      }
      // batch_ids and pictures grow together, so result i belongs to batch_ids[i] even when
      // unreadable thumbnails were skipped.
      batch_ids.push_back(ids[i]);
      pictures.push_back(std::move(*bytes));
    }
    if (!batch_ids.empty()) {
      // One model call handles the whole batch, so all its ids are journaled before the call and
      // cleared after it.
      for (int64_t id : batch_ids) journal.start(id);
      auto results = guarded([&]() -> Result<std::vector<Result<Vector>>> { return embedder.embed_images(pictures); });
      for (size_t i = 0; i < batch_ids.size(); ++i) {
        EmbedOutcome o{batch_ids[i], std::nullopt, {}};
        // The order of these tests matters: the list's size may be read once the call is known to
        // have succeeded, an entry once it is known to exist, and a vector's length once that
        // entry is ok.
        if (!results.ok()) {
          o.failure = failure_text("embedding: ", results.error());
        } else if (i >= results->size()) {
          o.failure = "embedding: model returned too few vectors";
        } else if (!(*results)[i].ok()) {
          o.failure = failure_text("embedding: ", (*results)[i].error());
        } else if ((*results)[i]->size() != dim) {
          o.failure = "embedding: got " + std::to_string((*results)[i]->size()) + " numbers, expected " + std::to_string(dim);
        } else {
          // A picture whose tags couldn't be scored fails like one that couldn't be
          // embedded, rather than being stored as a picture that matches no label.
          Vector v = std::move(*(*results)[i]);
          auto tags = embedder.tags_for(v, 5);
          if (tags.ok()) o.value = Embedded{std::move(v), std::move(*tags)};
          else o.failure = failure_text("embedding: ", tags.error());
        }
        outcomes.push_back(std::move(o));
      }
      for (int64_t id : batch_ids) journal.end(id);
    }
    KV_TRY(auto counts, index.write([&](db::Connection& c) { return write_embeddings(c, model, outcomes); }));
    index.bump_generation();
    report.embedded += counts.first;
    report.failed += counts.second;
    control.update([&](ScanProgress& p) {
      p.embed_done += counts.first;
      p.embed_failed += counts.second;
    });
  }
  return ok();
}

Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report) {
  // Made before any stage begins, so later checks compare with the device seen at the start of
  // this pass.
  DriveCheck drive(root);
  std::atomic<bool> gone{false};
  // A setting of 0 workers is raised to 1.
  uint32_t workers = std::max<uint32_t>(pass.workers, 1);
  if (pass.retry_failed) {
    // The state stays failed and the attempts alone go to 0, which is enough for the pending
    // queries to pick the row up again. Counts of stages that have not failed keep their value.
    KV_CHECK(index.write([&](db::Connection& c) -> Status {
      KV_TRY(db::Stmt st, db::Stmt::prepare(c,
                                            "UPDATE files SET "
                                            "probe_attempts = CASE WHEN probe_state = 2 THEN 0 ELSE probe_attempts END, "
                                            "preview_attempts = CASE WHEN preview_state = 2 THEN 0 ELSE preview_attempts END, "
                                            "embed_attempts = CASE WHEN embed_state = 2 THEN 0 ELSE embed_attempts END "
                                            "WHERE drive_id = ?"));
      st.bind(1, drive_id);
      return st.run();
    }));
  }

  // Probing.
  KV_TRY(auto probe_jobs, index.read([&](db::Connection& c) { return pending(c, drive_id, "probe"); }));
  control.update([&](ScanProgress& p) {
    p.phase = 2;
    p.probe_total = probe_jobs.size();
  });
  {
    Inflight journal(index.root(), "probe");
    std::function<std::optional<ProbeOutcome>(const Job&)> work = [&](const Job& job) -> std::optional<ProbeOutcome> {
      // The journal entry brackets the decoder call. guarded turns an exception into an error, but
      // a dying process leaves the entry behind for settle_in_flight to find on the next pass.
      journal.start(job.id);
      auto info = guarded([&] { return media::probe((root / job.rel).string()); });
      journal.end(job.id);
      if (!info.ok()) return failed_or_gone<Probed>(job.id, failure_text("metadata: ", info.error()), drive, gone);
      return ProbeOutcome{job.id, Probed{job.kind, std::move(*info)}, {}};
    };
    std::function<Status(std::vector<ProbeOutcome>&)> write = [&](std::vector<ProbeOutcome>& batch) -> Status {
      KV_TRY(auto counts, index.write([&](db::Connection& c) { return write_probes(c, batch); }));
      // Counted after the write has succeeded, since KV_TRY leaves the function first on an error.
      report.probed += counts.first;
      report.failed += counts.second;
      control.update([&](ScanProgress& p) {
        p.probe_done += counts.first;
        p.probe_failed += counts.second;
      });
      return ok();
    };
    KV_CHECK(run_pool(workers, probe_jobs, pass, control, gone, PoolLimits{}, work, write));
  }
  // Both stops return ok. The caller tells them apart by report.gone and by the control's
  // cancelled state.
  if (control.cancelled() || gone.load()) {
    if (gone.load()) report.gone = true;
    return ok();
  }

  // Previews, each chunk's embedded before the next.
  std::shared_ptr<Embedder> embedder = pass.embeddings ? index.embedder() : nullptr;
  std::shared_ptr<PreviewRenderer> renderer = index.renderer();
  std::vector<Job> preview_jobs;
  // Without a renderer the job list stays empty, but the loop below still makes one round, which
  // embeds what earlier passes left owing.
  if (pass.previews && renderer) {
    KV_TRY(auto jobs, index.read([&](db::Connection& c) { return pending(c, drive_id, "preview"); }));
    preview_jobs = std::move(jobs);
  }
  std::vector<int64_t> queue;
  if (embedder) {
    // This has to come before pending_embeds: it makes files embedded by another model pending
    // again, and the query then finds them.
    KV_CHECK(index.write([&](db::Connection& c) { return prepare_model(c, *embedder); }));
    KV_TRY(auto ids, index.read([&](db::Connection& c) { return pending_embeds(c, drive_id); }));
    queue = std::move(ids);
  }
  control.update([&](ScanProgress& p) {
    p.phase = 3;
    p.preview_total = preview_jobs.size();
    // Each preview is counted as a future embedding, and the writer takes failed ones off again.
    // With 10 queued, 100 previews and 3 failures the total goes from 110 to 107.
    if (embedder) p.embed_total = queue.size() + preview_jobs.size();
  });
  Inflight journal(index.root(), "preview");
  std::function<std::optional<PreviewOutcome>(const Job&)> work = [&](const Job& job) -> std::optional<PreviewOutcome> {
    journal.start(job.id);
    auto pic = guarded([&] { return renderer->render(root / job.rel, kThumbPx); });
    journal.end(job.id);
    if (!pic.ok()) return failed_or_gone<std::pair<uint32_t, uint32_t>>(job.id, failure_text("preview: ", pic.error()),
                                                                       drive, gone);
    // The thumbnail is on disk before the batch writer stores the outcome, so a row marked done
    // has its picture to embed.
    auto saved = thumbs::write_thumb(thumbs::thumb_path(index.root(), drive_id, job.id), pic->jpeg);
    if (!saved.ok()) return PreviewOutcome{job.id, std::nullopt, "saving thumbnail: " + saved.error().to_string()};
    return PreviewOutcome{job.id, std::make_pair(pic->width, pic->height), {}};
  };
  std::function<Status(std::vector<PreviewOutcome>&)> write = [&](std::vector<PreviewOutcome>& batch) -> Status {
    KV_TRY(auto w, index.write([&](db::Connection& c) { return write_previews(c, batch); }));
    // The pictures go after index.write has succeeded, so a failed write doesn't remove them.
    for (int64_t id : w.frames_removed)
      thumbs::remove_frames_in(thumbs::thumb_path(index.root(), drive_id, id).parent_path(), id);
    index.trim_memory();
    report.previewed += w.done;
    report.failed += w.failed;
    if (embedder) {
      for (const auto& o : batch) {
        // Failed previews have no new thumbnail to embed and stay out of the queue.
        if (o.value) queue.push_back(o.id);
      }
    }
    control.update([&](ScanProgress& p) {
      p.preview_done += w.done;
      p.preview_failed += w.failed;
      // The total is unsigned, so it is held at 0 instead of wrapping round.
      p.embed_total = p.embed_total > w.failed ? p.embed_total - w.failed : 0;
    });
    return ok();
  };
  size_t next = 0;
  // 600 jobs run as 256, 256 and 88, then an empty chunk ends the loop. The first round also
  // embeds the ids that were queued before any preview was made.
  for (;;) {
    if (control.cancelled() || gone.load()) break;
    size_t end = std::min(preview_jobs.size(), next + kChunk);
    std::vector<Job> chunk(preview_jobs.begin() + static_cast<ptrdiff_t>(next),
                           preview_jobs.begin() + static_cast<ptrdiff_t>(end));
    next = end;
    if (!chunk.empty()) {
      control.update([](ScanProgress& p) { p.phase = 3; });
      KV_CHECK(run_pool(workers, chunk, pass, control, gone, PoolLimits{}, work, write));
    }
    if (embedder && !queue.empty()) {
      std::vector<int64_t> ids = std::move(queue);
      // A moved-from vector has no guaranteed content, and the next chunk's writer appends to this
      // one.
      queue.clear();
      KV_CHECK(embed(index, drive_id, *embedder, ids, control, report, gone));
    }
    if (chunk.empty()) break;
  }
  if (gone.load()) report.gone = true;
  return ok();
}

}  // namespace enrich

Status Index::enrich_pending(int64_t drive_id, const Drive& drive, const PassOptions& options, ScanControl& control,
                             ScanReport& report) {
  if (options.background) control.watch_load(drive.mount_point);
  if (report.gone) return ok();
  // Files a process that died was working on have their attempt counted first.
  KV_CHECK(write([&](db::Connection& c) { return enrich::settle_in_flight(c, root_); }));
  // What a stage wrote shows once the stage is through: the details and thumbnails of the
  // drive's files, then what the later stages found.
  auto written = [&] {
    return report.probed + report.previewed + report.embedded + report.sampled + report.analysed +
           report.transcribed + report.failed;
  };
  // The report may already hold counts from before this call, so changes are measured against this
  // starting sum.
  uint64_t before = written();
  auto shown = [&] {
    if (written() != before) shown_changed();
    before = written();
  };
  Status ran = ok();
  if (!control.cancelled()) ran = enrich::run(*this, drive_id, drive.mount_point, options, control, report);
  // Called before the error check, so batches written ahead of a failure are shown too.
  shown();
  KV_CHECK(ran);
  auto go_on = [&] { return !control.cancelled() && !report.gone; };
  // An error in one of these stages skips the ones after it, but what was written is still shown
  // before the error is returned.
  if (options.frames && go_on()) ran = enrich::frames::run(*this, drive_id, drive.mount_point, options, control, report);
  if (ran.ok() && options.vision && go_on())
    ran = enrich::vision::run(*this, drive_id, drive.mount_point, options, control, report);
  if (ran.ok() && options.speech && go_on())
    ran = enrich::speech::run(*this, drive_id, drive.mount_point, options, control, report);
  shown();
  return ran;
}

}  // namespace kv::index
