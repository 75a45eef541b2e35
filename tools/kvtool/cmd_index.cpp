// kvtool commands of the media index: open it, list its drives, catalogue a folder as
// a drive, run the indexer for a while, and show what the index holds.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <iostream>
#include <thread>

#include "core/src/json.h"
#include "index/src/enrich/inflight.h"
#include "index/src/indexer.h"
#include "index/src/search/records.h"
#include "preview/src/index_renderer.h"
#include "semantic/src/index_embedder.h"
#include "tray/src/main/analysis_engines.h"
#include "index/src/search/synthetic.h"
#include "platform/src/disk/mounts.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;
using kv::index::Index;
using kv::json::Json;

// Implements the index command, whose last handler strips the sub-command word and passes the rest
// to one function. Each function checks its arguments, opens the index through open_index, and
// prints results as JSON lines on standard output; messages go to standard error, mostly through
// fail, which also supplies status 1. Scan and enrich write the catalogue and must first obtain
// the indexing lock. Enrich is the involved one: it runs a pass per drive while one thread reports
// finished stages and another, in OrderlyStop, turns a stop signal into a cancelled pass.
int fail(const kv::Error& e) {
  std::cerr << "kvtool: " << e.to_string() << '\n';
  return 1;
}

kv::Result<std::shared_ptr<Index>> open_index() {
  auto idx = Index::open_default();
  if (!idx.ok()) return idx.error().context("couldn't open the media index");
  // What follows reads a new, empty index: the damaged one's fate is said first.
  if (const auto& aside = (*idx)->set_aside()) {
    std::cerr << "kvtool: the search index was damaged; kept it as " << aside->kept_as.string()
              << " and started a new one\n";
  }
  return idx;
}

// Reads the first column of the first row. A statement that fails to prepare or step, or gives no
// row, yields -1, so this suits queries whose real answers aren't negative.
int64_t one_number(kv::index::db::Connection& c, const char* sql) {
  auto st = kv::index::db::Stmt::prepare(c, sql);
  if (!st.ok()) return -1;
  auto row = st->step();
  return row.ok() && *row ? st->i64(0) : -1;
}

// The text counterpart of one_number; a failure and an empty text both come back as "".
std::string one_text(kv::index::db::Connection& c, const char* sql) {
  auto st = kv::index::db::Stmt::prepare(c, sql);
  if (!st.ok()) return "";
  auto row = st->step();
  return row.ok() && *row ? st->text(0) : "";
}

int init(const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool index init");
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  kv::json::Json j;
  (*idx)->read([&](kv::index::db::Connection& c) {
    j["schema"] = one_number(c, "PRAGMA user_version");
    j["wal"] = one_text(c, "PRAGMA journal_mode") == "wal";
    return 0;
  });
  kvtool::print_json_line(kv::json::compact(j));
  return 0;
}

int drives(const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool index drives");
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  auto r = (*idx)->read([&](kv::index::db::Connection& c) -> kv::Status {
    // Read once before the walk and looked up by drive id for each row.
    KV_TRY(auto online, (*idx)->online_ids(c));
    // The reads below go by column position, from 0 (id) to 11 (the file count), so a column added
    // in the middle shifts the numbers after it.
    KV_TRY(auto st, kv::index::db::Stmt::prepare(
                        c, "SELECT id, key, name, volume_id, mount_point, file_system, total_bytes, first_seen, "
                           "last_seen, scan_started, scan_finished, "
                           "(SELECT count(*) FROM files WHERE drive_id = drives.id) FROM drives ORDER BY id"));
    for (;;) {
      // A failing step leaves the lambda with its error; drives already printed stay printed, and
      // the command then returns 1.
      KV_TRY(bool row, st.step());
      if (!row) break;
      kv::json::Json j;
      auto opt_text = [&](int col) { return st.is_null(col) ? kv::json::Json(nullptr) : kv::json::Json(st.text(col)); };
      auto opt_int = [&](int col) { return st.is_null(col) ? kv::json::Json(nullptr) : kv::json::Json(st.i64(col)); };
      j["id"] = st.i64(0);
      j["key"] = st.text(1);
      j["name"] = st.text(2);
      j["volume_id"] = opt_text(3);
      j["mount_point"] = opt_text(4);
      j["file_system"] = opt_text(5);
      j["total_bytes"] = st.i64(6);
      j["first_seen"] = st.i64(7);
      j["last_seen"] = st.i64(8);
      j["scan_started"] = opt_int(9);
      j["scan_finished"] = opt_int(10);
      j["files"] = st.i64(11);
      j["online"] = online.count(st.i64(0)) > 0;
      kvtool::print_json_line(kv::json::compact(j));
    }
    return kv::ok();
  });
  if (!r.ok()) return fail(r.error());
  return 0;
}

int scan(const Args& args) {
  std::optional<std::string> root, name, uuid;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return kvtool::usage_error("missing value after " + args[i]);
    if (args[i] == "--root") root = args[i + 1];
    else if (args[i] == "--name") name = args[i + 1];
    else if (args[i] == "--uuid") uuid = args[i + 1];
    else return kvtool::usage_error("unknown option " + args[i]);
  }
  if (!root) return kvtool::usage_error("usage: kvtool index scan --root DIR [--name NAME] [--uuid UUID]");
  std::error_code ec;
  // Resolves symbolic links and fails on a missing path. The mount table is compared with this
  // resolved form below, where a link's own path wouldn't match.
  fs::path dir = fs::canonical(*root, ec);
  if (ec || !fs::is_directory(dir, ec)) return fail(kv::Error("not a folder: " + *root));
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  // Only the holder of the indexing lock writes the catalogue: a running indexer (the
  // program's or `kvtool index run`'s) keeps this scan out.
  auto lock = (*idx)->lock_for_indexing();
  // An error means the lock couldn't be tried, an empty optional that another process has it. The
  // lock stays in this variable until the function returns, which spans the whole scan.
  if (!lock.ok()) return fail(lock.error().context("can't lock the index"));
  if (!lock->has_value()) return fail(kv::Error("another Kelvarun process is indexing these drives; try again when it stops"));
  kv::index::Drive drive;
  // The root folder "/" has an empty filename and is named by its full path; "/media/photos"
  // becomes "photos".
  drive.name = name ? *name : (dir.filename().empty() ? dir.string() : dir.filename().string());
  drive.mount_point = dir;
  drive.volume_id = uuid;
  drive.external = true;
  struct statvfs vfs;
  // f_blocks counts units of f_frsize bytes. Widening before the multiplication keeps large
  // volumes exact: 2000000 blocks of 4096 bytes are 8192000000, more than 32 bits hold. If the
  // call fails, total_bytes keeps its initial value.
  if (::statvfs(dir.c_str(), &vfs) == 0) drive.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  auto dev = kv::platform::disk::device_of(dir);
  // Stays "folder" unless dir is itself a mount point. The loop has no break, so with several
  // mounts on the same point the last one listed decides.
  drive.file_system = "folder";
  for (const auto& m : kv::platform::disk::read_mounts()) {
    if (m.mount_point == dir) drive.file_system = m.fs_type;
  }
  // A folder that is not the root of a mount is catalogued as a drive of its own; a
  // mount root is checked like any volume.
  (*idx)->set_require_mount_roots(dev && kv::platform::disk::is_mount_root(dir, *dev, std::nullopt));
  kv::index::PassOptions opts;
  kv::index::ScanControl control;
  auto report = (*idx)->scan(drive, opts, control);
  if (!report.ok()) return fail(report.error());
  kvtool::print_json_line(kv::json::compact(kv::index::to_json(*report)));
  return 0;
}

int run(const Args& args) {
  uint64_t seconds = 0;
  if (args.size() != 2 || args[0] != "--seconds") return kvtool::usage_error("usage: kvtool index run --seconds N");
  // Both tests are needed: from_chars reads "5x" as 5 without an error, and only the end pointer
  // shows that something was left over.
  auto [end, err] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), seconds);
  if (err != std::errc() || end != args[1].data() + args[1].size())
    return kvtool::usage_error("not a number of seconds: " + args[1]);
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  auto indexer = kv::index::Indexer::start(*idx, kv::index::drives::external_drives(), kv::index::IndexerOptions());
  // Sleeps first, then prints, so N seconds give N status lines; with 0 the indexer is started and
  // shut down without any.
  for (uint64_t s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kvtool::print_json_line(kv::json::compact(kv::index::to_json(indexer->status())));
  }
  indexer->shutdown();
  return 0;
}

int status(const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool index status");
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  kv::json::Json j;
  j["root"] = (*idx)->root().string();
  // A count that can't be read (a damaged index) fails the command with its reason.
  auto counted = (*idx)->read([&](kv::index::db::Connection& c) -> kv::Status {
    // Each key is paired with a query that returns one number, and the loop treats them alike, so
    // another count needs just another row here.
    const std::pair<const char*, const char*> counts[] = {
        {"schema", "PRAGMA user_version"},
        {"drives", "SELECT count(*) FROM drives"},
        {"dirs", "SELECT count(*) FROM dirs"},
        {"files", "SELECT count(*) FROM files"},
        {"pending_probe", "SELECT count(*) FROM files WHERE probe_state = 0"},
        {"pending_preview", "SELECT count(*) FROM files WHERE preview_state = 0"},
    };
    for (const auto& [key, sql] : counts) {
      KV_TRY(auto st, kv::index::db::Stmt::prepare(c, sql));
      KV_TRY(bool row, st.step());
      j[key] = row ? st.i64(0) : 0;
    }
    return kv::ok();
  });
  if (!counted.ok()) return fail(counted.error());
  auto usage = kv::index::thumbs::dir_usage((*idx)->root() / "thumbs");
  j["thumbs"] = {{"bytes", usage.bytes}, {"files", usage.files}};
  // Trying the lock is the test for another indexer: an empty optional gives true, an obtained
  // lock false, and a failed attempt null. An obtained lock is held until this function returns.
  auto lock = (*idx)->lock_for_indexing();
  j["indexing_elsewhere"] = lock.ok() ? kv::json::Json(!lock->has_value()) : kv::json::Json(nullptr);
  kvtool::print_json_line(kv::json::compact(j));
  return 0;
}

int stats(const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool index stats");
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  auto s = (*idx)->stats();
  if (!s.ok()) return fail(s.error());
  kvtool::print_json_line(kv::json::compact(kv::index::to_json(*s)));
  return 0;
}

int file(const Args& args) {
  int64_t id = 0;
  if (args.size() != 1) return kvtool::usage_error("usage: kvtool index file ID");
  auto [end, err] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), id);
  if (err != std::errc() || end != args[0].data() + args[0].size()) return fail(kv::Error("not a file id: " + args[0]));
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  auto rec = (*idx)->file_by_id(id);
  if (!rec.ok()) return fail(rec.error());
  // The result wraps an optional: a failed query was handled above, and an empty optional means
  // that the id isn't in the index.
  if (!*rec) return fail(kv::Error("no file " + args[0] + " in the index"));
  Json j = kv::index::to_json(**rec);
  // What was read on screen and heard, as stored.
  auto texts = (*idx)->read([&](kv::index::db::Connection& c) -> kv::Status {
    KV_TRY(auto st, kv::index::db::Stmt::prepare(c, "SELECT source, t_ms, end_ms, text FROM texts WHERE file_id = ? "
                                                    "ORDER BY source, t_ms, id"));
    // Parameters are numbered from 1, while the result columns read below start at 0.
    st.bind(1, id);
    // One query fills both lists: rows with the source "speech" go to the transcript, and rows of
    // any other source to the on-screen texts. The query's order by time is kept within each
    // source.
    Json ocr = Json::array(), speech = Json::array();
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      Json t = {{"t_ms", st.is_null(1) ? Json(nullptr) : Json(st.i64(1))},
                {"end_ms", st.is_null(2) ? Json(nullptr) : Json(st.i64(2))},
                {"text", st.text(3)}};
      (st.text(0) == "speech" ? speech : ocr).push_back(std::move(t));
    }
    KV_TRY(auto lang, kv::index::db::Stmt::prepare(c, "SELECT speech_language FROM files WHERE id = ?"));
    lang.bind(1, id);
    KV_TRY(bool row, lang.step());
    j["texts"] = std::move(ocr);
    j["transcript"] = {{"language", row && !lang.is_null(0) ? Json(lang.text(0)) : Json(nullptr)},
                       {"segments", std::move(speech)}};
    return kv::ok();
  });
  if (!texts.ok()) return fail(texts.error());
  kvtool::print_json_line(kv::json::compact(j));
  return 0;
}

// The order here must match the per array in enrich, which is read by the same position. The names
// also form column names by adding "_state", so they can't be changed on their own.
constexpr const char* kStages[] = {"probe", "preview", "embed", "frames", "vision", "speech"};
// Indexed by the phase number of a pass: 2 is probe and 7 is speech. Phases 0 and 1 have no stage
// line, hence the two empty entries.
constexpr const char* kPhaseStage[] = {"", "", "probe", "preview", "embed", "frames", "vision", "speech"};

// "probe: 3 done, 1 failed of 4" for the stage of `phase`.
std::string stage_line(const kv::index::ScanProgress& p, uint8_t phase) {
  auto line = [&](uint64_t done, uint64_t failed, uint64_t total) {
    return std::string(kPhaseStage[phase]) + ": " + std::to_string(done) + " done, " + std::to_string(failed) +
           " failed of " + std::to_string(total);
  };
  switch (phase) {
    case 2: return line(p.probe_done, p.probe_failed, p.probe_total);
    case 3: return line(p.preview_done, p.preview_failed, p.preview_total);
    case 4: return line(p.embed_done, p.embed_failed, p.embed_total);
    case 5: return line(p.frames_done, p.frames_failed, p.frames_total);
    case 6: return line(p.vision_done, p.vision_failed, p.vision_total);
    case 7: return line(p.speech_done, p.speech_failed, p.speech_total);
  }
  return "";
}

// A stop signal (SIGTERM, SIGINT, SIGHUP) stops `enrich` in order: the pass is cancelled
// between files, and when a file's work doesn't end within 2 s the process ends anyway,
// leaving the files in work pending rather than charging them with a crash.
int stop_pipe[2] = {-1, -1};

// Does no more than write one byte, since write may be called from a signal handler while locking
// a mutex or notifying a condition variable may not. The thread at the other end does that work.
void on_stop_signal(int) {
  const char byte = 's';
  (void)!::write(stop_pipe[1], &byte, 1);
}

// Carries a signal into ordinary code: the handler writes 's' to the pipe, and the thread wakes,
// marks the stop and cancels the watched pass. It then waits for the destructor to set done_, and
// ends the process if that takes too long. The pipe and the signal handlers belong to the whole
// process, so two objects mustn't exist at once.
class OrderlyStop {
 public:
  explicit OrderlyStop(std::filesystem::path index_root) : root_(std::move(index_root)) {
    // Without a pipe no handler is installed and no thread started; the destructor recognises this
    // by the thread not being joinable. O_CLOEXEC closes both ends in any program this process
    // executes.
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &old_[i]);
    thread_ = std::thread([this] {
      char byte = 0;
      // Blocks until a byte arrives: 's' from the signal handler or 'q' from the destructor. A
      // read interrupted by a signal is repeated.
      while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte != 's') return;  // the command is over
      std::unique_lock lock(mu_);
      // Recorded even when no pass is being watched, so that watch() can cancel the next one.
      stopped_ = true;
      if (control_) control_->cancel = true;
      // The wait releases mu_, which lets watch(), stopped() and the destructor in. It returns
      // true as soon as done_ is set, and false when the two seconds run out first.
      if (cv_.wait_for(lock, std::chrono::seconds(2), [&] { return done_; })) return;
      // Must come before _Exit, which ends the process at once, without running destructors, while
      // the main thread may still be inside a file's work.
      kv::index::enrich::note_orderly_stop(root_);
      std::cerr << "kvtool: stopped; the files in work stay pending" << std::endl;
      std::_Exit(1);
    });
  }
  ~OrderlyStop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so that a thread about to wait can't miss it. From here on, a stop
      // already under way ends the thread and no longer the process.
      done_ = true;
    }
    cv_.notify_all();
    // The old handlers return before the pipe is closed; otherwise a late signal would write to a
    // closed descriptor. The 'q' wakes a thread still blocked in read; a thread that already got
    // its 's' leaves it unread. Closing waits for the join because the thread reads from the pipe.
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    const char byte = 'q';
    (void)!::write(stop_pipe[1], &byte, 1);
    thread_.join();
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
  }
  // The pass a signal cancels from now on (none: between passes).
  void watch(kv::index::ScanControl* control) {
    std::lock_guard lock(mu_);
    control_ = control;
    // A signal that came between two passes had nothing to cancel, so the next pass is cancelled
    // as it is registered.
    if (control_ && stopped_) control_->cancel = true;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  std::filesystem::path root_;
  struct sigaction old_[std::size(kSignals)] {};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // These flags and control_ are shared by the main thread and the stop thread and are accessed
  // under mu_.
  bool stopped_ = false, done_ = false;
  // Not owned: it points into the caller's loop, so the caller must clear it with watch(nullptr)
  // before that control goes out of scope.
  kv::index::ScanControl* control_ = nullptr;
};

int enrich(const Args& args) {
  std::optional<std::string> drive_name;
  std::set<std::string> stages(std::begin(kStages), std::end(kStages));
  bool foreground = false;
  // Options with a value, and --foreground on its own.
  for (size_t i = 0; i < args.size(); i += args[i] == "--foreground" ? 1 : 2) {
    if (args[i] == "--foreground") {
      foreground = true;
      continue;
    }
    if (i + 1 >= args.size()) return kvtool::usage_error("missing value after " + args[i]);
    if (args[i] == "--drive") {
      drive_name = args[i + 1];
    } else if (args[i] == "--stages") {
      stages.clear();
      std::string list = args[i + 1];
      size_t at = 0;
      // The bound is <= so that an empty last word is seen too: "probe," has length 6, at becomes
      // 6, and the empty word is refused. For "probe,embed" the words are cut at 0 and 6, then at
      // becomes 12, past the length of 11, and the loop ends.
      while (at <= list.size()) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string word = list.substr(at, comma - at);
        if (std::find(std::begin(kStages), std::end(kStages), word) == std::end(kStages))
          return kvtool::usage_error("unknown stage " + word + " (probe, preview, embed, frames, vision, speech)");
        stages.insert(word);
        at = comma + 1;
      }
    } else {
      return kvtool::usage_error("unknown option " + args[i]);
    }
  }
  if (!stages.count("probe")) return kvtool::usage_error("the probe stage always runs: list it in --stages");
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  Index& index = **idx;
  auto lock = index.lock_for_indexing();
  if (!lock.ok()) return fail(lock.error().context("can't lock the index"));
  if (!lock->has_value()) return fail(kv::Error("another Kelvarun process is indexing these drives; try again when it stops"));
  // Created once the lock is held and destroyed on every return below. The two seconds after a
  // signal therefore run until this function is left, not just until the pass ends.
  OrderlyStop stop(index.root());
  index.set_renderer(kv::preview::index_renderer());
  index.set_engines(kv::shell::analysis_engines());
  // The installed image-text model, as the program loads it.
  auto lazy = kv::index::LazyEmbedder::load(kv::semantic::model_source(), std::chrono::seconds(60));
  // A model that fails to load is reported but doesn't stop the command, and an empty result is
  // passed over silently; in both cases no embedder is set.
  if (!lazy.ok()) std::cerr << "kvtool: search by meaning is off: " << lazy.error().to_string() << '\n';
  else if (*lazy) index.set_embedder(*lazy);
  kv::index::PassOptions pass;
  pass.previews = stages.count("preview") > 0;
  pass.embeddings = stages.count("embed") > 0;
  pass.frames = stages.count("frames") > 0;
  pass.vision = stages.count("vision") > 0;
  pass.speech = stages.count("speech") > 0;
  // The program's passes yield to everything else, and so do the helpers they start; one
  // run by hand may keep its normal priority instead.
  pass.background = !foreground;
  auto drives = index.drives();
  if (!drives.ok()) return fail(drives.error());
  std::vector<kv::index::IndexedDrive> chosen;
  for (const auto& d : *drives) {
    // Without --drive every drive is chosen; with it, each drive of that name, since nothing here
    // requires names to be unique.
    if (!drive_name || d.name == *drive_name) chosen.push_back(d);
  }
  if (drive_name && chosen.empty()) return fail(kv::Error("no drive named " + *drive_name + " in the index"));
  Json summary = {{"drives", Json::array()}};
  // Done and failed files by stage name, summed over the drives. A stage's first use creates its
  // entry with both numbers at zero.
  std::map<std::string, std::array<uint64_t, 2>> counts;
  for (const auto& d : chosen) {
    std::error_code ec;
    // A drive skipped here is missing from the summary's drive list but stays in chosen, so its
    // files still count in the skipped totals at the end.
    if (!d.mount_point || !fs::is_directory(*d.mount_point, ec)) {
      std::cerr << "kvtool: skipping " << d.name << ": not mounted\n";
      continue;
    }
    kv::index::Drive drive;
    drive.name = d.name;
    drive.mount_point = *d.mount_point;
    drive.volume_id = d.volume_id;
    drive.external = true;
    kv::index::ScanControl control;
    kv::index::ScanReport report;
    // One line on standard error as each stage ends.
    std::atomic<bool> finished{false};
    // Captures the locals of this round by reference, so it must be joined before the round ends
    // or the function returns; destroying a thread that is still joinable would also terminate the
    // process.
    std::thread watcher([&] {
      bool shown[8] = {};
      auto show = [&](const kv::index::ScanProgress& p, uint8_t ph) {
        // Keeps the index within the stages and prints each one once, however often the loop below
        // polls.
        if (ph < 2 || ph > 7 || shown[ph]) return;
        shown[ph] = true;
        std::cerr << d.name << ": " << stage_line(p, ph) << std::endl;
      };
      // A stage's line once the pass has moved past it (previews and vectors take
      // turns, so both end when the moments begin).
      auto passed = [&](const kv::index::ScanProgress& p) {
        for (uint8_t ph = 2; ph < p.phase && ph <= 7; ++ph) {
          // In phase 4 only probe is reported, and preview and embed are held back; from phase 5
          // on all three count as passed.
          if ((ph == 3 || ph == 4) && p.phase < 5) continue;
          show(p, ph);
        }
      };
      while (!finished.load()) {
        passed(control.progress());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      auto p = control.progress();
      // The last stage is never passed by a later phase, so the switched-on stages still
      // unreported get their line here. The positions are phase numbers: 0 and 1 are off, and
      // probe, at 2, is always on.
      bool on[8] = {false, false, true, pass.previews, pass.embeddings, pass.frames, pass.vision, pass.speech};
      for (uint8_t ph = 2; ph <= 7; ++ph) {
        if (on[ph]) show(p, ph);
      }
    });
    stop.watch(&control);
    auto r = index.enrich_pending(d.id, drive, pass, control, report);
    // Cleared straight after the pass, so that a later signal can't reach a control about to be
    // destroyed. The watcher is ended and joined before the error check, since that check may
    // return.
    stop.watch(nullptr);
    finished = true;
    watcher.join();
    if (!r.ok()) return fail(r.error());
    // Checked apart from the pass's own result, so a signal ends the command before the next drive
    // even if the pass returned without an error.
    if (stop.stopped()) return fail(kv::Error("stopped; the files in work stay pending"));
    auto p = control.progress();
    std::pair<uint64_t, uint64_t> per[] = {{p.probe_done, p.probe_failed},   {p.preview_done, p.preview_failed},
                                           {p.embed_done, p.embed_failed},   {p.frames_done, p.frames_failed},
                                           {p.vision_done, p.vision_failed}, {p.speech_done, p.speech_failed}};
    for (size_t i = 0; i < std::size(kStages); ++i) {
      counts[kStages[i]][0] += per[i].first;
      counts[kStages[i]][1] += per[i].second;
    }
    summary["drives"].push_back({{"name", d.name}, {"gone", report.gone}});
  }
  // Files that have nothing to do in a stage (not applicable), over the chosen drives.
  for (const char* stage : kStages) {
    // A column name can't be bound as a parameter, so it is put into the SQL text; it comes from
    // kStages, not from the command line. The drive id is bound as usual.
    std::string col = std::string(stage) + "_state";
    uint64_t skipped = 0;
    for (const auto& d : chosen) {
      index.read([&](kv::index::db::Connection& c) {
        auto st = kv::index::db::Stmt::prepare(c, "SELECT count(*) FROM files WHERE drive_id = ? AND " + col + " = 3");
        // A query that fails adds nothing to the total, and the summary is still printed.
        if (!st.ok()) return 0;
        st->bind(1, d.id);
        auto row = st->step();
        if (row.ok() && *row) skipped += static_cast<uint64_t>(st->i64(0));
        return 0;
      });
    }
    summary[stage] = {{"done", counts[stage][0]}, {"failed", counts[stage][1]}, {"skipped", skipped}};
  }
  kvtool::print_json_line(kv::json::compact(summary));
  return 0;
}

int generate(const Args& args) {
  kv::index::synthetic::Options opts;
  for (size_t i = 0; i < args.size(); i += 2) {
    uint64_t v = 0;
    if (i + 1 >= args.size()) return kvtool::usage_error("missing value after " + args[i]);
    auto [end, err] = std::from_chars(args[i + 1].data(), args[i + 1].data() + args[i + 1].size(), v);
    if (err != std::errc() || end != args[i + 1].data() + args[i + 1].size())
      return fail(kv::Error("not a number: " + args[i + 1]));
    if (args[i] == "--files") opts.files = v;
    else if (args[i] == "--drives" && v > 0 && v < 1000) opts.drives = static_cast<uint32_t>(v);
    else if (args[i] == "--dim" && v <= 4096) opts.dim = static_cast<uint32_t>(v);
    else return kvtool::usage_error("bad option " + args[i]);
  }
  auto idx = open_index();
  if (!idx.ok()) return fail(idx.error());
  auto r = kv::index::synthetic::generate(**idx, opts);
  if (!r.ok()) return fail(r.error());
  kvtool::print_json_line(kv::json::compact(Json{{"files", r->files}, {"dirs", r->dirs}, {"vectors", r->vectors}}));
  return 0;
}

kvtool::Register index_cmd("index",
                           {{"init", "create the media index"},
                            {"drives", "the drives the index holds"},
                            {"scan --root DIR [--name NAME] [--uuid UUID]", "catalogue a folder as a drive"},
                            {"run --seconds N", "run the indexer on the external drives for N seconds"},
                            {"status", "what the index holds"},
                            {"stats", "the index's statistics"},
                            {"file ID", "the file record of file ID with its texts and transcript"},
                            {"enrich [--drive NAME] [--stages probe,preview,embed,frames,vision,speech] [--foreground]",
                             "run the enrichment stages on the catalogued drives (at background priority, as the "
                             "program does, unless --foreground)"},
                            {"generate --files N --drives D [--dim N]", "fill the index with synthetic files"}},
                           [](const Args& args) {
  if (args.empty()) return kvtool::family_usage_error("index");
  // Drops the sub-command word, so each function finds its own first argument at index 0.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "init") return init(rest);
  if (args[0] == "drives") return drives(rest);
  if (args[0] == "scan") return scan(rest);
  if (args[0] == "run") return run(rest);
  if (args[0] == "status") return status(rest);
  if (args[0] == "stats") return stats(rest);
  if (args[0] == "file") return file(rest);
  if (args[0] == "enrich") return enrich(rest);
  if (args[0] == "generate") return generate(rest);
  return kvtool::family_usage_error("index");
});

}  // namespace
