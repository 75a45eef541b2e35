// The vision stage of an enrichment pass and the analysis of one file.

#include "index/src/enrich/vision.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>

#include "core/src/fs.h"
#include "core/src/unicode.h"
#include "index/src/enrich/enrich.h"
#include "index/src/enrich/inflight.h"
#include "index/src/enrich/pool.h"
#include "index/src/enrich/stages.h"
#include "index/src/thumbs.h"

namespace kv::index::enrich::vision {

namespace {

// Turns the stored pictures of a drive's files into labels and on-screen text rows. `run` settles
// the states in the database, reads the waiting jobs and gives them to a pool whose workers call
// `look_at` and whose writer passes finished batches to `write_results`. The stages share
// `vision_state` in the files table: 0 waits, 1 is done, 2 failed and 3 does not apply. Settling
// must come before `pending`, which selects only by those states and the attempt count. A file
// whose drive went away yields no outcome, so its row is left for a later pass.
constexpr uint32_t kTextPx = 1600;

bool is_alpha(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Any numeric type counts, not only decimal digits, so a character such as a Roman numeral sign
// can be both alphabetic and numeric.
bool is_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Accepts a line when at least half of its visible characters are letters or numbers and it has
// either a word-like run or more than five numerics. "12:45" fails with two short runs and four
// numerics, while "12:45:30" passes with six numerics among eight visible characters.
bool looks_like_text(std::string_view line) {
  if (line.empty()) return false;
  size_t alnum = 0, visible = 0, numeric = 0;
  struct Word {
    size_t letters = 0, numbers = 0;
  } word;
  bool wordy = false;
  auto close = [&] {
    // A run is word-like with three letters, four numerics, or a mix of at least four that has a
    // letter: "A123" passes, "123" does not.
    if (word.letters > 2 || word.numbers > 3 || (word.letters >= 1 && word.letters + word.numbers > 3)) wordy = true;
    word = {};
  };
  for (size_t i = 0; i < line.size();) {
    char32_t c = unicode::next_code_point(line, i);
    bool a = is_alpha(c), n = is_numeric(c);
    if (!unicode::is_white_space(c)) ++visible;
    if (a || n) ++alnum;
    if (n) ++numeric;
    // A character that is both kinds counts as a letter within the word, though it has already
    // been added to `numeric`.
    if (a) ++word.letters;
    else if (n) ++word.numbers;
    else close();
  }
  // The last run has no separator after it. Without this call a line such as "2024" would be
  // refused.
  close();
  if (2 * alnum < visible) return false;
  return numeric > 5 || wordy;
}

// Counts pairs of neighbouring letters and numerics, lower-cased, after everything else is
// dropped, so pairs reach across spaces: "A-b c" becomes "abc" and gives "ab" and "bc". `total`
// includes repeats and is 0 for fewer than two characters.
std::map<std::u32string, uint32_t> bigrams(std::string_view s, uint32_t& total) {
  std::u32string chars;
  for (size_t i = 0; i < s.size();) {
    char32_t c = unicode::next_code_point(s, i);
    if (!is_alpha(c) && !is_numeric(c)) continue;
    std::string one;
    unicode::append_utf8(one, c);
    std::string low = unicode::to_lower(one);
    // Lower-casing one character can give several code points, so the result is walked rather than
    // taken as one.
    for (size_t j = 0; j < low.size();) chars.push_back(unicode::next_code_point(low, j));
  }
  std::map<std::u32string, uint32_t> out;
  total = 0;
  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    ++out[chars.substr(i, 2)];
    ++total;
  }
  return out;
}

// Maps a float to an integer whose order is a total order. Positive values already sort by their
// bits; for negative ones the lower 31 bits are flipped, which puts -0.0 (-1) just below 0.0 (0).
// NaN gets a fixed place too, where a plain float comparison would break the ordering a sort
// relies on.
int32_t total_order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

// `emplace` leaves an existing entry untouched, so the higher value is stored by hand: 0.4, then
// 0.7, then 0.5 leaves 0.7.
void Labels::add(const std::string& name, float confidence) {
  auto [it, added] = best.emplace(name, confidence);
  if (!added && confidence > it->second) it->second = confidence;
}

std::vector<std::pair<std::string, float>> Labels::top() const {
  std::vector<std::pair<std::string, float>> out(best.begin(), best.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  if (out.size() > 6) out.resize(6);
  return out;
}

std::vector<std::string> keep_lines(const std::vector<engines::TextLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Written as a negated comparison so that a NaN confidence is dropped as well; exactly 0.5 is
    // kept.
    if (!(l.confidence >= 0.5f)) continue;
    std::string t(unicode::trim(unicode::from_utf8_lossy(l.text)));
    if (looks_like_text(t)) out.push_back(std::move(t));
  }
  return out;
}

// The score is twice the shared pairs over the pairs of both texts. "invoice 2024" and "invoice
// 2025" have ten pairs each and share nine, so 18/20 = 0.9 counts as the same; "hello" and "hallo"
// share two of four, and 0.5 does not.
bool same_text(std::string_view a, std::string_view b) {
  uint32_t na = 0, nb = 0;
  auto ga = bigrams(a, na), gb = bigrams(b, nb);
  // Two texts without pairs count as equal, which also avoids dividing zero by zero below.
  if (na == 0 && nb == 0) return true;
  uint32_t overlap = 0;
  for (const auto& [g, n] : ga) {
    auto it = gb.find(g);
    // The smaller count is taken, so a repeated pair matches only as often as both texts have it.
    if (it != gb.end()) overlap += std::min(n, it->second);
  }
  return 2.0f * static_cast<float>(overlap) / static_cast<float>(na + nb) >= 0.8f;
}

// Takes a point near the middle of each of k equal parts. For n = 20 and k = 8 the offset is 1 and
// the result 1, 3, 6, 8, 11, 13, 16, 18. Indices stay below a positive n, and they are distinct
// when n is at least k.
std::vector<size_t> spread(size_t n, size_t k) {
  std::vector<size_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(n * i / k + n / (2 * k));
  return out;
}

// A missing thumbnail or an engine error fails the whole file, whereas an unreadable frame picture
// is only skipped. The empty optional is returned in one case: the larger render of a picture
// failed and the drive is no longer there.
Result<std::optional<Seen>> look_at(Index& index, engines::Vision& engine, int64_t drive_id,
                                    const std::filesystem::path& root, const DriveCheck& drive, const Job& job) {
  auto thumb = fs::read_file(thumbs::thumb_path(index.root(), drive_id, job.id));
  if (!thumb.ok()) {
    const Error* sys = thumb.error().cause() ? thumb.error().cause() : &thumb.error();
    return Error("thumbnail: " + sys->to_string());
  }
  KV_TRY(auto analysis, engine.analyze(*thumb, {true, true, engines::TextLevel::Accurate}));
  Labels labels;
  for (const auto& l : analysis.labels) labels.add(l.name, l.confidence);
  uint32_t faces = analysis.faces;
  auto image_lines = keep_lines(analysis.text);
  std::vector<std::pair<uint64_t, std::string>> frame_texts;
  if (job.is_video) {
    size_t n = job.frame_times.size();
    std::vector<size_t> chosen;
    if (n <= 8) {
      for (size_t i = 0; i < n; ++i) chosen.push_back(i);
    } else {
      chosen = spread(n, 8);
    }
    for (size_t i = 0; i < n; ++i) {
      uint64_t t = job.frame_times[i];
      auto pic = fs::read_file(thumbs::frame_thumb_path(index.root(), drive_id, job.id, t));
      if (!pic.ok()) continue;
      // Past eight frames, the first two analysis options are on only for the spread indices, but
      // text lines are taken from the result of every readable frame.
      bool full = std::find(chosen.begin(), chosen.end(), i) != chosen.end();
      KV_TRY(auto a, engine.analyze(*pic, {full, full, engines::TextLevel::Accurate}));
      for (const auto& l : a.labels) labels.add(l.name, l.confidence);
      // The highest count in a single picture is kept, not the sum, so one person seen in ten
      // frames still counts as one face.
      faces = std::max(faces, a.faces);
      auto lines = keep_lines(a.text);
      // A frame without kept lines leaves no entry, so equal texts on either side of it become
      // neighbours and are merged below.
      if (lines.empty()) continue;
      std::string joined;
      for (size_t j = 0; j < lines.size(); ++j) joined += (j ? "\n" : "") + lines[j];
      frame_texts.emplace_back(t, std::move(joined));
    }
  } else if (!image_lines.empty()) {
    // The original is rendered larger only when the thumbnail already showed text, which spares
    // the render for other pictures. A missing renderer is turned into an error and takes the same
    // path as a failed render.
    auto renderer = index.renderer();
    auto big = renderer ? renderer->render(root / job.path, kTextPx) : Result<Preview>(Error("no preview engine"));
    if (!big.ok()) {
      // With the drive still present, a failed render is no failure of the file: the lines read
      // from the thumbnail stay in use.
      if (!drive.still_there()) return std::optional<Seen>();
    } else {
      KV_TRY(auto lines, engine.recognize_text(big->jpeg, engines::TextLevel::Accurate));
      image_lines = keep_lines(lines);
    }
  }
  Seen seen;
  for (auto& [t, text] : frame_texts) {
    // Merging relies on the frame times being ascending. The same text at 2000, 4000 and 6000 ms
    // becomes one entry from 2000 to 6000. Only the last entry is compared, so a text that returns
    // after a different one starts a new entry.
    if (!seen.texts.empty() && same_text(seen.texts.back().text, text)) {
      seen.texts.back().end_ms = t;
      // The longer reading wins and is what the next frame is compared with.
      if (text.size() > seen.texts.back().text.size()) seen.texts.back().text = std::move(text);
    } else {
      seen.texts.push_back({t, t, std::move(text)});
    }
  }
  if (!image_lines.empty()) {
    std::string joined;
    for (size_t j = 0; j < image_lines.size(); ++j) joined += (j ? "\n" : "") + image_lines[j];
    // A video's thumbnail may show text that a frame already gave, so it is added only when no
    // entry reads the same. It goes first and has no times. For a picture the list is still empty
    // here.
    bool known = std::any_of(seen.texts.begin(), seen.texts.end(),
                             [&](const Text& t) { return same_text(t.text, joined); });
    if (!known) seen.texts.insert(seen.texts.begin(), Text{std::nullopt, std::nullopt, std::move(joined)});
  }
  // Face counts fill in labels the engine did not give: one face adds "person", three or more add
  // "group", two add neither. This happens before `top`, so the added label competes for the six
  // places at 0.6.
  if (faces == 1 && !labels.best.count("person")) labels.best["person"] = 0.6f;
  if (faces >= 3 && !labels.best.count("group")) labels.best["group"] = 0.6f;
  seen.labels = labels.top();
  return std::optional<Seen>(std::move(seen));
}

// The last two steps have opposite conditions on kind and preview state, so a row set to 3 by one
// is not put back by the other. A file whose preview becomes possible later returns to 0 with
// fresh attempts.
Status settle_states(db::Connection& conn, int64_t drive_id, bool retry_failed) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  std::vector<const char*> steps;
  // The state stays 2; clearing the attempts is enough for `pending` to select the file again.
  if (retry_failed) steps.push_back("UPDATE files SET vision_attempts = 0 WHERE drive_id = ?1 AND vision_state = 2");
  steps.push_back(
      "UPDATE files SET vision_state = 3 WHERE drive_id = ?1 AND vision_state IN (0, 2) AND (kind NOT IN "
      "('image', 'raw_image', 'video') OR preview_state = 3)");
  steps.push_back(
      "UPDATE files SET vision_state = 0, vision_attempts = 0 WHERE drive_id = ?1 AND vision_state = 3 AND kind "
      "IN ('image', 'raw_image', 'video') AND preview_state != 3");
  for (const char* sql : steps) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
    st.bind(1, drive_id);
    KV_CHECK(st.run());
  }
  return tx.commit();
}

// With `frames` set, a video waits until its `frames_state` has left 0; otherwise it is taken with
// whatever frames are stored. Both queries share one condition, so times are read for the same
// videos that become jobs.
Result<std::vector<Job>> pending(db::Connection& conn, int64_t drive_id, bool frames) {
  // A failed file is selected while it has fewer than two attempts, so after a second failure it
  // rests until the attempts are reset.
  const std::string cond =
      " f.drive_id = ?1 AND f.preview_state = 1 AND f.kind IN ('image', 'raw_image', 'video') AND (f.vision_state = 0 "
      "OR (f.vision_state = 2 AND f.vision_attempts < 2)) AND (f.kind != 'video' OR ?2 = 0 OR f.frames_state != 0) ";
  std::map<int64_t, std::vector<uint64_t>> times;
  {
    // The order by time is what `look_at` needs to merge neighbouring texts.
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT fr.file_id, fr.t_ms FROM frames fr JOIN files f ON f.id = "
                                                 "fr.file_id WHERE" + cond + "AND f.kind = 'video' ORDER BY "
                                                 "fr.file_id, fr.t_ms"));
    st.bind(1, drive_id).bind(2, frames ? 1 : 0);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      times[st.i64(0)].push_back(static_cast<uint64_t>(st.i64(1)));
    }
  }
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT f.id, iif(f.parent = '', f.name, f.parent || '/' || f.name), "
                                               "f.kind FROM files f WHERE" + cond + "ORDER BY f.mtime DESC"));
  st.bind(1, drive_id).bind(2, frames ? 1 : 0);
  std::vector<Job> jobs;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    Job j{st.text(1), {}, st.i64(0), st.text(2) == "video"};
    if (auto it = times.find(j.id); it != times.end()) j.frame_times = std::move(it->second);
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// The whole batch is one transaction, and the counts are returned only after the commit. A failed
// outcome changes only the file's state, attempts and error; its earlier labels and texts stay.
Result<std::pair<uint64_t, uint64_t>> write_results(db::Connection& conn, const std::vector<Outcome>& outcomes) {
  KV_TRY(auto tx, db::Transaction::begin(conn));
  KV_TRY(db::Stmt del_texts, db::Stmt::prepare(conn, "DELETE FROM texts WHERE file_id = ? AND source = 'ocr'"));
  KV_TRY(db::Stmt ins_text, db::Stmt::prepare(conn, "INSERT INTO texts (file_id, source, t_ms, end_ms, text) "
                                                    "VALUES (?1, 'ocr', ?2, ?3, ?4)"));
  KV_TRY(db::Stmt done, db::Stmt::prepare(conn, "UPDATE files SET vision_state = 1 WHERE id = ?"));
  KV_TRY(db::Stmt failed, db::Stmt::prepare(conn, "UPDATE files SET vision_state = 2, vision_attempts = "
                                                  "vision_attempts + 1, error = ?2 WHERE id = ?1"));
  uint64_t n_done = 0, n_failed = 0;
  for (const auto& o : outcomes) {
    if (const auto* text = std::get_if<std::string>(&o.result)) {
      failed.bind(1, o.id).bind(2, *text);
      KV_CHECK(failed.run());
      ++n_failed;
      continue;
    }
    const Seen& seen = std::get<Seen>(o.result);
    KV_CHECK(replace_tags(conn, o.id, "vision", seen.labels));
    // The words are built from the tags table, so this has to follow `replace_tags`.
    KV_CHECK(refresh_tag_words(conn, o.id));
    // Old rows go first so that a repeated analysis does not double them; texts from other sources
    // are not touched.
    del_texts.bind(1, o.id);
    KV_CHECK(del_texts.run());
    for (const auto& t : seen.texts) {
      ins_text.bind(1, o.id);
      if (t.t_ms) ins_text.bind(2, *t.t_ms);
      else ins_text.bind(2, std::nullopt);
      if (t.end_ms) ins_text.bind(3, *t.end_ms);
      else ins_text.bind(3, std::nullopt);
      ins_text.bind(4, t.text);
      KV_CHECK(ins_text.run());
    }
    done.bind(1, o.id);
    KV_CHECK(done.run());
    ++n_done;
  }
  KV_CHECK(tx.commit());
  return std::make_pair(n_done, n_failed);
}

Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report) {
  auto engine = index.engines().vision;
  // Done before the engine check, so the states are settled even in a pass without an engine.
  KV_CHECK(index.write([&](db::Connection& c) { return settle_states(c, drive_id, pass.retry_failed); }));
  // Without the picture analysis engine, pictures and videos wait for a pass that has it.
  if (!engine) return ok();
  KV_TRY(auto jobs, index.read([&](db::Connection& c) { return pending(c, drive_id, pass.frames); }));
  // Set even when there are no jobs, so counts from earlier work do not linger.
  control.update([&](ScanProgress& p) {
    p.phase = 6;
    p.vision_done = 0;
    p.vision_failed = 0;
    p.vision_total = jobs.size();
  });
  if (jobs.empty()) return ok();
  DriveCheck drive(root);
  std::atomic<bool> gone{false};
  Inflight journal(index.root(), "vision");
  std::function<std::optional<Outcome>(const Job&)> work = [&](const Job& job) -> std::optional<Outcome> {
    journal.start(job.id);
    auto seen = guarded([&] { return look_at(index, *engine, drive_id, root, drive, job); });
    // Ended before the result is examined, so each return below leaves with the entry closed.
    journal.end(job.id);
    if (!seen.ok()) return Outcome{job.id, failure_text("vision: ", seen.error())};
    if (!*seen) {
      gone = true;
      return std::nullopt;
    }
    return Outcome{job.id, std::move(**seen)};
  };
  std::function<Status(std::vector<Outcome>&)> write = [&](std::vector<Outcome>& batch) -> Status {
    // Report and progress grow only once the batch has been written.
    KV_TRY(auto counts, index.write([&](db::Connection& c) { return write_results(c, batch); }));
    report.analysed += counts.first;
    report.failed += counts.second;
    control.update([&](ScanProgress& p) {
      p.vision_done += counts.first;
      p.vision_failed += counts.second;
    });
    return ok();
  };
  KV_CHECK(run_pool(std::max<uint32_t>(pass.workers, 1), jobs, pass, control, gone, PoolLimits{256, 128}, work, write));
  // A vanished drive is reported through the flag, while the status stays ok.
  if (gone.load()) report.gone = true;
  return ok();
}

}  // namespace kv::index::enrich::vision
