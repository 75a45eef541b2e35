// The speech stage of an enrichment pass.

#include "index/src/enrich/speech.h"

#include <cstdio>

#include "index/src/enrich/inflight.h"
#include "index/src/enrich/pool.h"
#include "index/src/enrich/stages.h"

namespace kv::index::enrich::speech {

namespace {

// The error column is shared with other stages, so this rule touches just texts that start with
// 'speech:'. A null ?2 clears such a text, a new text replaces it or fills an empty column, and
// another stage's text stays either way.
constexpr const char* kErrorRule =
    "error = CASE WHEN ?2 IS NULL AND error LIKE 'speech:%' THEN NULL WHEN error IS NULL OR error LIKE 'speech:%' "
    "THEN ?2 ELSE error END";
// The coalesce turns a missing channel count into 0. Without it the test could be NULL, and its
// negation below would then match no row.
constexpr const char* kHasAudio =
    "(audio_codec IS NOT NULL OR coalesce(json_extract(metadata_json, '$.audio_channels'), 0) > 0)";

}  // namespace

// A cheap test that lets a pass end early. It is wider than `pending`: it also counts files of
// other kinds and videos still waiting for their probe.
Result<bool> anything_pending(db::Connection& conn, int64_t drive_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT EXISTS (SELECT 1 FROM files WHERE drive_id = ?1 AND (speech_state = 0 "
                                        "OR (speech_state = 2 AND speech_attempts < 2)))"));
  st.bind(1, drive_id);
  KV_TRY(bool row, st.step());
  return row && st.i64(0) != 0;
}

// Settles pending files that can't have speech: other kinds, probed videos without audio, and
// videos whose probe ended in state 3 or failed at least twice. A video whose probe failed once
// stays pending, as another probe may still find audio.
Status mark_not_applicable(db::Connection& conn, int64_t drive_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string(
      "UPDATE files SET speech_state = 3 WHERE drive_id = ?1 AND speech_state = 0 AND (kind NOT IN ('audio', "
      "'video') OR (kind = 'video' AND probe_state = 1 AND NOT ") + kHasAudio +
      ") OR (kind = 'video' AND probe_state = 3) OR (kind = 'video' AND probe_state = 2 AND probe_attempts >= 2))"));
  st.bind(1, drive_id);
  return st.run();
}

// Audio files qualify even after a failed probe, while videos need a successful one that shows an
// audio track. A failed transcription is offered again until it has two attempts.
Result<std::vector<Job>> pending(db::Connection& conn, int64_t drive_id) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string(
      "SELECT id, parent, name, duration FROM files WHERE drive_id = ?1 AND (speech_state = 0 OR (speech_state = 2 "
      "AND speech_attempts < 2)) AND ((kind = 'audio' AND probe_state IN (1, 2)) OR (kind = 'video' AND "
      "probe_state = 1 AND ") + kHasAudio + ")) ORDER BY mtime DESC"));
  st.bind(1, drive_id);
  std::vector<Job> jobs;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    std::string parent = st.text(1), name = st.text(2);
    Job j{st.i64(0), parent.empty() ? name : parent + "/" + name, std::nullopt};
    // An unknown duration stays none rather than 0, which would count as too short.
    if (!st.is_null(3)) j.duration = st.f64(3);
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// Stores one outcome in one transaction, so the row's state and its texts change together. A
// failure counts an attempt and leaves earlier texts alone; the other two outcomes replace or
// remove them.
Status write_outcome(db::Connection& conn, const Outcome& o) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  if (const auto* f = std::get_if<Failed>(&o.result)) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("UPDATE files SET speech_state = 2, speech_attempts = "
                                                            "speech_attempts + 1, ") + kErrorRule + " WHERE id = ?1"));
    st.bind(1, o.id).bind(2, f->text);
    KV_CHECK(st.run());
    return tx.commit();
  }
  // Old segments go first, so transcribing a file again doesn't store them twice.
  KV_TRY(db::Stmt del, db::Stmt::prepare(conn, "DELETE FROM texts WHERE file_id = ? AND source = 'speech'"));
  del.bind(1, o.id);
  KV_CHECK(del.run());
  if (const auto* na = std::get_if<NotApplicable>(&o.result)) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("UPDATE files SET speech_state = 3, speech_language = "
                                                            "NULL, ") + kErrorRule + " WHERE id = ?1"));
    st.bind(1, o.id).bind(2, na->reason);
    KV_CHECK(st.run());
    return tx.commit();
  }
  const auto& t = std::get<engines::Transcript>(o.result);
  KV_TRY(db::Stmt ins, db::Stmt::prepare(conn, "INSERT INTO texts (file_id, source, t_ms, end_ms, text) VALUES "
                                               "(?1, 'speech', ?2, ?3, ?4)"));
  for (const auto& s : t.segments) {
    ins.bind(1, o.id).bind(2, s.start_ms).bind(3, s.end_ms).bind(4, s.text);
    KV_CHECK(ins.run());
  }
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("UPDATE files SET speech_state = 1, speech_language = ?3, ") +
                                                  kErrorRule + " WHERE id = ?1"));
  // The null for ?2 makes the error rule clear an earlier speech error.
  st.bind(1, o.id).bind(2, std::nullopt).bind(3, t.locale);
  KV_CHECK(st.run());
  return tx.commit();
}

// Gives none when the file itself isn't to blame: cancelled, engine unavailable or drive gone. Its
// row then keeps its state and attempts, and a later pass takes it up again.
std::optional<Outcome> transcribe(engines::Speech& engine, const DriveCheck& drive, const Job& job,
                                  ScanControl& control, std::atomic<bool>& gone, std::atomic<bool>& unavailable) {
  // Skips the engine for very short files: 1.2 s gives "speech: too short (1.2 s)". An unknown
  // duration goes on to the engine.
  if (job.duration && *job.duration < 1.5) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", *job.duration);
    return Outcome{job.id, NotApplicable{std::string("speech: too short (") + secs + " s)"}};
  }
  engines::SpeechOptions options;
  // The length in whole seconds plus five minutes: 600.9 s allows 900 s. Without a duration the
  // limit is 65 minutes.
  options.time_limit = job.duration ? std::chrono::seconds(static_cast<int64_t>(*job.duration) + 300)
                                    : std::chrono::seconds(3900);
  Clock& clock = control.clock();
  auto last_check = clock.now();
  // Returning false asks the engine to stop. The flags are read at every call, the drive at most
  // about every two seconds.
  auto progress = [&](double) {
    if (control.cancelled() || gone.load()) return false;
    if (clock.now() - last_check > std::chrono::seconds(2)) {
      last_check = clock.now();
      if (!drive.still_there()) {
        gone = true;
        return false;
      }
    }
    return true;
  };
  auto got = engine.transcribe_with(drive.root() / job.path, options, progress);
  if (auto* t = std::get_if<engines::Transcript>(&got)) return Outcome{job.id, std::move(*t)};
  const auto& f = std::get<engines::SpeechFailure>(got);
  using engines::SpeechError;
  if (f.kind == SpeechError::Unavailable) {
    unavailable = true;
    return std::nullopt;
  }
  if (f.kind == SpeechError::Cancelled) return std::nullopt;
  // Checked before the failure is judged, because a drive that went away can look like an
  // unreadable file.
  if (!drive.still_there()) {
    gone = true;
    return std::nullopt;
  }
  // These kinds are stored as not applicable, so later passes don't try the file again; other
  // failures count as an attempt.
  if (f.kind == SpeechError::NoAudio || f.kind == SpeechError::Unreadable || f.kind == SpeechError::NoSpeech)
    return Outcome{job.id, NotApplicable{"speech: " + f.text}};
  return Outcome{job.id, Failed{"speech: " + f.text}};
}

// Makes a stored row's times usable: a missing start is 0, and an end that is missing or before
// the start becomes the start. Start 500 with end 200 gives 500 to 500. Negative values become 0
// before the cast, which would otherwise turn them into huge numbers.
Segment segment_of_row(std::optional<int64_t> t_ms, std::optional<int64_t> end_ms, std::string text) {
  int64_t t = t_ms.value_or(0);
  int64_t end = end_ms && *end_ms >= t ? *end_ms : t;
  return Segment{t < 0 ? 0 : static_cast<uint64_t>(t), end < 0 ? 0 : static_cast<uint64_t>(end), std::move(text)};
}

Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report) {
  // Resetting the attempts is enough: the rows stay in state 2 but pass the limit of two again.
  if (pass.retry_failed) {
    KV_CHECK(index.write([&](db::Connection& c) -> Status {
      KV_TRY(db::Stmt st, db::Stmt::prepare(c, "UPDATE files SET speech_attempts = 0 WHERE drive_id = ? AND "
                                               "speech_state = 2"));
      st.bind(1, drive_id);
      return st.run();
    }));
  }
  KV_TRY(bool any, index.read([&](db::Connection& c) { return anything_pending(c, drive_id); }));
  if (!any) return ok();
  // Done before the engine is looked for, so files without speech are settled even where no engine
  // is available.
  KV_CHECK(index.write([&](db::Connection& c) { return mark_not_applicable(c, drive_id); }));
  auto engine = index.engines().speech;
  if (!engine || !engine->available()) return ok();
  KV_TRY(auto jobs, index.read([&](db::Connection& c) { return pending(c, drive_id); }));
  if (jobs.empty()) return ok();
  control.update([&](ScanProgress& p) {
    p.phase = 7;
    p.speech_done = 0;
    p.speech_failed = 0;
    p.speech_total = jobs.size();
  });
  DriveCheck drive(root);
  // `stop` is what the pool watches and covers both reasons to end early; `gone` is kept apart
  // because it alone is reported as a lost drive.
  std::atomic<bool> gone{false}, unavailable{false}, stop{false};
  Inflight journal(index.root(), "speech");
  std::function<std::optional<Outcome>(const Job&)> work = [&](const Job& job) -> std::optional<Outcome> {
    // The start line must come before the engine touches the file and the end line after the guard
    // returns, also on failure. If the process dies between them, the open start is counted as a
    // failed attempt later.
    journal.start(job.id);
    auto out = guarded([&]() -> Result<std::optional<Outcome>> {
      return transcribe(*engine, drive, job, control, gone, unavailable);
    });
    journal.end(job.id);
    if (gone.load() || unavailable.load()) stop = true;
    if (!out.ok()) return Outcome{job.id, Failed{failure_text("speech: ", out.error())}};
    return std::move(*out);
  };
  // Each outcome gets its own index write. A file found not applicable counts as done in the
  // progress but not as transcribed in the report.
  std::function<Status(std::vector<Outcome>&)> write = [&](std::vector<Outcome>& batch) -> Status {
    for (const auto& o : batch) {
      KV_CHECK(index.write([&](db::Connection& c) { return write_outcome(c, o); }));
      bool done = std::holds_alternative<engines::Transcript>(o.result);
      bool failed = std::holds_alternative<Failed>(o.result);
      if (done) report.transcribed += 1;
      if (failed) report.failed += 1;
      control.update([&](ScanProgress& p) { (failed ? p.speech_failed : p.speech_done) += 1; });
    }
    return ok();
  };
  uint32_t workers = jobs.size() == 1 ? 1 : 2;
  // A batch of 1 stores each transcript as soon as it arrives, so a long pass loses little if it
  // dies. The huge capacity means a worker doesn't wait to hand over its outcome.
  auto result = run_pool(workers, jobs, pass, control, stop, PoolLimits{SIZE_MAX / 2, 1}, work, write);
  // The pool has joined its threads by now, even after an error, so no worker is still using the
  // model.
  engine->release_model();
  if (gone.load()) report.gone = true;
  return result;
}

}  // namespace kv::index::enrich::speech
