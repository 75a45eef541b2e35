/*
 * Keeps the index in step with the external drives from one background thread. The worker takes
 * the indexing lock, then loops: it lists drives, catalogues changed folders reported by the
 * watchers, runs a full scan or an enrichment pass where one is due, and otherwise sleeps until
 * the next deadline or a wake. The public handle and the watcher callbacks reach the worker only
 * through the shared block of flags, mutexes and status; the per-drive state belongs to the worker
 * alone. Bookmarks of the file system's event history, stored in the index, let a drive resume
 * after a restart without a full scan.
 */
#include "index/src/indexer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "core/src/clock_wait.h"
#include "index/src/enrich/inflight.h"
#include "platform/src/priority/background.h"
#include "platform/src/thread.h"
#include "platform/src/watch/events.h"

namespace kv::index {

namespace fs = std::filesystem;
using TimePoint = Clock::TimePoint;

// ---- status as JSON ----

json::Json to_json(const ScanReport& r) {
  // The report's list of unreadable folders is not written out; it serves the worker's own
  // retries.
  json::Json j;
  j["files_seen"] = r.files_seen;
  j["dirs_seen"] = r.dirs_seen;
  j["added"] = r.added;
  j["changed"] = r.changed;
  j["unchanged"] = r.unchanged;
  j["removed"] = r.removed;
  j["probed"] = r.probed;
  j["previewed"] = r.previewed;
  j["embedded"] = r.embedded;
  j["sampled"] = r.sampled;
  j["analysed"] = r.analysed;
  j["transcribed"] = r.transcribed;
  j["failed"] = r.failed;
  j["secs"] = r.secs;
  j["complete"] = r.complete;
  j["gone"] = r.gone;
  j["cancelled"] = r.cancelled;
  return j;
}

json::Json to_json(const ScanProgress& p) {
  json::Json j;
  j["drive"] = p.drive;
  j["seen"] = p.seen;
  j["added"] = p.added;
  j["changed"] = p.changed;
  j["removed"] = p.removed;
  // The table holds pointers into `p`, so the values are read only when the loop below copies
  // them.
  const std::pair<const char*, const uint64_t*> counts[] = {
      {"probe_done", &p.probe_done},     {"probe_failed", &p.probe_failed},     {"probe_total", &p.probe_total},
      {"preview_done", &p.preview_done}, {"preview_failed", &p.preview_failed}, {"preview_total", &p.preview_total},
      {"embed_done", &p.embed_done},     {"embed_failed", &p.embed_failed},     {"embed_total", &p.embed_total},
      {"frames_done", &p.frames_done},   {"frames_failed", &p.frames_failed},   {"frames_total", &p.frames_total},
      {"vision_done", &p.vision_done},   {"vision_failed", &p.vision_failed},   {"vision_total", &p.vision_total},
      {"speech_done", &p.speech_done},   {"speech_failed", &p.speech_failed},   {"speech_total", &p.speech_total}};
  for (const auto& [k, v] : counts) j[k] = *v;
  j["paused"] = p.paused;
  j["phase"] = p.phase;
  return j;
}

json::Json to_json(const IndexerStatus& s) {
  json::Json j;
  // Absent values are written as null rather than left out, so a reader finds the same keys
  // whatever the state.
  j["progress"] = s.progress ? to_json(*s.progress) : json::Json(nullptr);
  j["error"] = s.error ? json::Json(*s.error) : json::Json(nullptr);
  json::Json reports = json::Json::object();
  for (const auto& [k, r] : s.reports) reports[k] = to_json(r);
  j["reports"] = reports;
  json::Json errors = json::Json::object();
  for (const auto& [k, e] : s.drive_errors) errors[k] = e;
  j["drive_errors"] = errors;
  json::Json watch = json::Json::object();
  for (const auto& [k, w] : s.watch) {
    json::Json e;
    e["last_change"] = w.last_change ? json::Json(*w.last_change) : json::Json(nullptr);
    e["last_catalogued"] = w.last_catalogued ? json::Json(*w.last_catalogued) : json::Json(nullptr);
    e["note"] = w.note ? json::Json(*w.note) : json::Json(nullptr);
    e["batches"] = w.batches;
    e["watching"] = w.watching;
    e["resumed"] = w.resumed;
    watch[k] = e;
  }
  j["watch"] = watch;
  return j;
}

// ---- bookmarks ----

std::string Bookmark::to_text() const {
  json::Json j;
  j["uuid"] = uuid;
  j["id"] = id;
  return json::compact(j);
}

// Every kind of failure, be it bad JSON, a repeated key, a missing field or a wrong type, gives
// none. mount() then treats the drive as having no bookmark and asks for a full scan.
std::optional<Bookmark> Bookmark::parse(std::string_view text) {
  auto node = json::parse(text, {.refuse_duplicate_keys = true});
  if (!node.ok()) return std::nullopt;
  auto fields = json::Fields::of(*node, "struct Bookmark");
  if (!fields.ok()) return std::nullopt;
  auto uuid = fields->required("uuid");
  auto id = fields->required("id");
  if (!uuid.ok() || !id.ok()) return std::nullopt;
  auto u = json::get_string(**uuid);
  auto i = json::get_u64(**id);
  if (!u.ok() || !i.ok()) return std::nullopt;
  return Bookmark{*u, *i};
}

// ---- shared state ----

struct Indexer::Shared {
  // Guards `status` alone. The progress of a running pass is not kept there: status() reads it
  // from `current`.
  mutable std::mutex status_mu;
  IndexerStatus status;
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  // Set under `wake_mu` and cleared by the worker after a wait, so a wake that comes while the
  // worker is busy still ends its next idle() at once.
  bool wake = false;
  std::mutex finished_mu;
  std::condition_variable finished_cv;
  // Set once when the thread's work is over; shutdown() waits on it because a join has no time
  // limit.
  bool finished = false;
  mutable std::mutex current_mu;
  // The control of the pass now running, null between passes. Other threads use it to read
  // progress or to cancel.
  std::shared_ptr<ScanControl> current;
  // `exit` is never taken back. `rescan` and `list_drives` are requests the worker consumes by
  // exchanging them for false. `interruptible` says that a change may stop the running pass, and
  // `interrupted` that one did.
  std::atomic<bool> exit{false}, rescan{false}, interruptible{false}, interrupted{false}, list_drives{false};
  // Whether the worker holds the indexing lock, and the index folder (for the journal of
  // files in flight), under their own lock.
  std::mutex lock_mu;
  bool holds_lock = false;
  std::filesystem::path index_root;
  Clock* clock = &system_clock();

  void do_wake() {
    std::lock_guard lock(wake_mu);
    wake = true;
    wake_cv.notify_all();
  }
  // Called when a watcher sees a change. An interruptible pass that has reached phase 2 or later
  // is cancelled so the change can be catalogued soon; in an earlier phase it runs on and the
  // change waits its turn.
  void changed() {
    if (interruptible.load()) {
      std::lock_guard lock(current_mu);
      if (current && current->progress().phase >= 2) {
        // This flag tells a pass stopped by a change from one stopped by shutdown(), which sets
        // only `cancel`.
        interrupted = true;
        current->cancel = true;
      }
    }
    do_wake();
  }
  template <class F>
  void with_status(F&& f) {
    // `f` runs with the mutex held, so it must be short and must not call with_status() or
    // status() itself: the mutex is not recursive.
    std::lock_guard lock(status_mu);
    f(status);
  }
};

namespace {

// What the worker knows about one mounted drive. It is created by mount(), and dropped when the
// drive goes, moves to another mount point or is mounted again after a retry.
struct DriveState {
  Drive drive;
  std::string key;
  std::optional<std::string> history_uuid;
  TimePoint bookmark_saved_at;
  std::optional<TimePoint> last_full_scan;
  // When the work now waiting for enrichment began to wait; none when nothing waits. It is not
  // moved by later changes, so the maximum delay counts from the first one.
  std::optional<TimePoint> enrich_since;
  // Set only when a call to the drive ran out of time in mount(); poll() mounts the drive anew
  // once it has passed.
  std::optional<TimePoint> retry_at;
  std::unique_ptr<watch::Watcher> watcher;
  // Changed folders that could not be read: tried again at `unreadable_retry_at`, after
  // `unreadable_attempts` failed tries, or by the next full scan.
  std::set<std::string> unreadable;
  std::optional<TimePoint> unreadable_retry_at;
  uint32_t unreadable_attempts = 0;
  // The highest event id known to be stored for this drive's current history; save_bookmark()
  // ignores ids that are not above it.
  uint64_t saved_event_id = 0;
  uint32_t attempts = 0;
  bool full_scan_wanted = false;
  bool enrich_all_workers = false;
  // Set when a batch failed or was incomplete. Moving the bookmark past such a batch would lose
  // its changes after a restart, so it stays put until a full scan completes.
  bool bookmarks_suspended = false;
};

std::string full_text(const Error& e) { return e.to_string(); }

// The wait before the next try after `attempts` failed ones: 60, 120, 240, 480, then 900 s.
std::chrono::seconds back_off(uint32_t attempts) {
  // Capping the shift at 4 keeps it in range for large counts: 60 << 4 is 960, which the outer
  // minimum cuts to 900.
  return std::chrono::seconds(std::min<int64_t>(60LL << std::min<uint32_t>(attempts, 4), 900));
}

uint64_t unix_of(std::chrono::system_clock::time_point t) {
  // A time before 1970 would wrap round to a huge unsigned number, so it becomes 0.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Runs `fn` on a thread of its own and waits at most `limit` for it; none when it
// did not answer in time (the thread is left to finish alone, its result dropped).
template <class T>
std::optional<T> with_timeout(Clock::Duration limit, std::function<T()> fn) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  // Shared by both threads, because the caller may give up and return first; a late answer is then
  // written to live memory and freed with the slot. For the same reason `fn` must own what it uses
  // and not refer to the caller's locals.
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, fn = std::move(fn)]() mutable {
      platform::set_thread_name("tarvolk-drive-call");
      T v = fn();
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(v));
      slot->cv.notify_all();
    }).detach();
  } catch (...) {
    // A thread that can't be started counts as a drive that didn't answer.
    return std::nullopt;
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); })) return std::nullopt;
  std::optional<T> out = std::move(slot->value);
  slot->value.reset();
  return out;
}

// The body of the indexer thread. Its methods run on that thread, so the members need no locks of
// their own; what other threads may see goes through `shared_`.
class Worker {
 public:
  Worker(std::shared_ptr<Index> index, DriveLister lister, IndexerOptions options,
         std::shared_ptr<Indexer::Shared> shared, WatcherStarter starter)
      : index_(std::move(index)),
        lister_(std::move(lister)),
        opts_(std::move(options)),
        shared_(std::move(shared)),
        starter_(std::move(starter)),
        clock_(index_->clock()) {}

  void run() {
    if (opts_.pass.background) (void)platform::enter_background();
    if (!take_lock()) return;
    for (;;) {
      // `exit` is looked at between the steps as well, so a shutdown does not have to wait for a
      // whole round.
      if (shared_->exit) break;
      bool poll_now = false;
      if (shared_->rescan.exchange(false)) {
        // Marks the drives known so far; one that the poll below finds for the first time starts
        // out wanting a scan or resumes from its bookmark.
        for (auto& [k, s] : drives_) s.full_scan_wanted = true;
        poll_now = true;
      } else {
        poll_now = shared_->list_drives.exchange(false) || !last_poll_ || clock_.now() - *last_poll_ >= opts_.idle_wake;
      }
      if (poll_now) poll();
      if (shared_->exit) break;
      change_batches();
      if (shared_->exit) break;
      // This and enrichment() handle at most one drive per call and then restart the loop, so new
      // changes and requests are looked at between drives.
      if (full_scan()) continue;
      if (enrichment()) continue;
      idle();
    }
    orderly_end();
  }

 private:
  // Tries until it has the lock or is told to exit, leaving the reason for the wait in the status.
  // False means exit, and nothing has been mounted by then that would need an orderly end.
  bool take_lock() {
    for (;;) {
      auto l = index_->lock_for_indexing();
      if (l.ok() && l->has_value()) {
        // The lock and its flag change together under `lock_mu`, which shutdown() holds while it
        // decides whether this process was indexing.
        std::lock_guard held(shared_->lock_mu);
        lock_ = std::move(**l);
        shared_->holds_lock = true;
        shared_->with_status([](IndexerStatus& s) { s.error.reset(); });
        return true;
      }
      std::string why = l.ok() ? "another Kelvarun process is indexing these drives"
                               : "can't lock the index: " + l.error().to_string();
      shared_->with_status([&](IndexerStatus& s) { s.error = why; });
      {
        std::unique_lock lock(shared_->wake_mu);
        shared_->wake_cv.wait_for(lock, opts_.idle_wake);
        shared_->wake = false;
      }
      if (shared_->exit) return false;
    }
  }

  void poll() {
    std::vector<Drive> kept;
    if (lister_) {
      for (auto& d : lister_()) {
        if (d.external) kept.push_back(d);
      }
    }
    index_->refresh_drives();
    // Drives gone, or moved to another mount point.
    std::vector<std::string> gone;
    for (auto& [key, state] : drives_) {
      bool here = false;
      for (const auto& d : kept) {
        // A drive must match in both key and mount point. One that moved is therefore dropped here
        // and mounted again at its new place further down.
        if (drives::drive_key(d) == key && kv::drives::same_path(d.mount_point, state.drive.mount_point)) here = true;
      }
      if (!here) gone.push_back(key);
    }
    for (const auto& key : gone) {
      // Taking the node out keeps the state alive until the end of this round of the loop, so the
      // bookmark can be saved before the watcher is destroyed.
      auto node = drives_.extract(key);
      DriveState& s = node.mapped();
      if (s.watcher) {
        if (auto id = s.watcher->idle_id()) save_bookmark(s, *id);
      }
      shared_->with_status([&](IndexerStatus& st) {
        auto it = st.watch.find(key);
        if (it != st.watch.end()) it->second.watching = false;
      });
    }
    for (const auto& d : kept) {
      std::string key = drives::drive_key(d);
      auto it = drives_.find(key);
      if (it != drives_.end()) {
        // Retries happen only when the drives are polled, so the real wait can be longer than the
        // back-off.
        if (it->second.retry_at && clock_.now() >= *it->second.retry_at) {
          auto old = drives_.extract(it);
          // The count of failed tries goes into the new state to lengthen the wait: the first
          // failure waits 60 s, the next 120 s. A pending full scan and the time of the last one
          // are carried over too, since the new state would otherwise forget them.
          DriveState fresh = mount(d, key, old.mapped().attempts + 1);
          if (old.mapped().full_scan_wanted) fresh.full_scan_wanted = true;
          if (!fresh.last_full_scan) fresh.last_full_scan = old.mapped().last_full_scan;
          drives_.emplace(key, std::move(fresh));
        }
        continue;
      }
      drives_.emplace(key, mount(d, key, 0));
    }
    index_->trim_memory();
    last_poll_ = clock_.now();
  }

  // Builds the state for a drive that has just appeared or is tried again, and starts its watcher.
  // It ends in one of three ways: resumed from the bookmark, watched from now on with a full scan
  // wanted, or unwatched with a full scan wanted. `attempts` is the number of earlier failed
  // tries.
  DriveState mount(const Drive& drive, const std::string& key, uint32_t attempts) {
    DriveState s;
    s.drive = drive;
    s.key = key;
    auto now = clock_.now();
    std::optional<std::string> note;
    auto retry = [&](const char* what) {
      note = drive.name + " isn't answering (" + what + "); trying again later";
      s.retry_at = now + back_off(attempts);
    };
    if (opts_.watch) {
      fs::path mp = drive.mount_point;
      // Even a stat can hang on a drive that doesn't answer, so it runs under the time limit with
      // its own copy of the path. An empty outer optional means no answer in time, an empty inner
      // one that the drive has no usable history id.
      auto uuid = with_timeout<std::optional<std::string>>(opts_.drive_call_limit, [mp]() -> std::optional<std::string> {
        struct stat st;
        if (::stat(mp.c_str(), &st) != 0) return std::nullopt;
        return platform::watch::history_uuid(static_cast<uint64_t>(st.st_dev));
      });
      if (!uuid) {
        retry("reading its change history");
      } else {
        s.history_uuid = *uuid;
      }
    }
    std::optional<Bookmark> bookmark;
    auto stored = index_->read([&](db::Connection& c) { return db::get_meta(c, "fsevents:" + key); });
    if (stored.ok() && stored->has_value()) bookmark = Bookmark::parse(**stored);
    std::optional<TimePoint> last_scan = last_full_scan(key);
    // Resuming skips the full scan, so each condition must hold: the same history as the
    // bookmark's, a file system whose history can be relied on, a scan that once finished, and
    // event ids that have not gone backwards. With a bookmark at 500 and a current id of 480, the
    // ids no longer fit together and a full scan is wanted.
    bool resume = opts_.watch && !s.retry_at && s.history_uuid && watch::history_is_trustworthy(drive.file_system) &&
                  bookmark && bookmark->uuid == *s.history_uuid &&
                  platform::watch::current_event_id() >= bookmark->id && last_scan.has_value();
    bool resumed = false;
    if (opts_.watch && !s.retry_at) {
      // The callback holds the shared block weakly, so a late call after the indexer is gone does
      // nothing.
      std::weak_ptr<Indexer::Shared> weak = shared_;
      std::function<void()> on_change = [weak] {
        if (auto sh = weak.lock()) sh->changed();
      };
      std::optional<uint64_t> since = resume ? std::optional<uint64_t>(bookmark->id) : std::nullopt;
      fs::path mp = drive.mount_point;
      // Copied for the helper thread, which may outlive this call and must not reach into the
      // worker.
      auto starter = starter_;
      using Started = std::shared_ptr<Result<std::unique_ptr<watch::Watcher>>>;
      auto started = with_timeout<Started>(opts_.drive_call_limit, [starter, mp, since, on_change]() {
        return std::make_shared<Result<std::unique_ptr<watch::Watcher>>>(starter(mp, since, on_change));
      });
      if (!started) {
        retry("starting to watch it");
      } else if (!(*started)->ok()) {
        // A watcher that answers with an error is not retried like a silent one: `retry_at` stays
        // empty and the drive is scanned at the interval for unwatched drives.
        note = full_text((*started)->error());
      } else {
        s.watcher = std::move(***started);
        resumed = resume;
      }
    }
    if (resumed) s.last_full_scan = last_scan;
    bool watching = s.watcher != nullptr;
    shared_->with_status([&](IndexerStatus& st) {
      auto& w = st.watch[key];
      w.watching = watching;
      w.resumed = resumed;
      w.note = note;
    });
    s.bookmark_saved_at = now;
    // A resumed drive gets an enrichment pass after the quiet time even if nothing changes on it.
    if (resumed) s.enrich_since = now;
    // Ids from another history can't be compared. If the stored bookmark has id 500 under a
    // different uuid, counting starts at 0, so a new id of 120 can still be saved.
    s.saved_event_id = (bookmark && s.history_uuid && bookmark->uuid == *s.history_uuid) ? bookmark->id : 0;
    s.attempts = s.retry_at ? attempts : 0;
    s.full_scan_wanted = !resumed;
    return s;
  }

  // Turns the stored wall-clock time of the last finished scan into a time on the worker's clock.
  // A scan stored at 1000 and read at 4600 gives now minus 3600 s. None when the read fails, the
  // drive has no row, or no scan has finished.
  std::optional<TimePoint> last_full_scan(const std::string& key) {
    auto v = index_->read([&](db::Connection& c) -> Result<std::optional<int64_t>> {
      KV_TRY(db::Stmt st, db::Stmt::prepare(c, "SELECT scan_finished FROM drives WHERE key = ?"));
      st.bind(1, key);
      KV_TRY(bool row, st.step());
      if (!row) return std::optional<int64_t>();
      return st.opt_i64(0);
    });
    if (!v.ok() || !v->has_value()) return std::nullopt;
    int64_t age = static_cast<int64_t>(clock_.unix_seconds()) - **v;
    // A wall clock that was set back would put the scan in the future; it counts as just finished
    // instead.
    if (age < 0) age = 0;
    auto now = clock_.now();
    // The worker's clock may have started after the scan did, and then can't express that moment;
    // the current time is used, so the interval starts afresh.
    if (now.time_since_epoch() < std::chrono::seconds(age)) return now;
    return now - std::chrono::seconds(age);
  }

  void save_bookmark(DriveState& s, uint64_t id) {
    // The bookmark only moves forward, and only while no batch is outstanding as incomplete.
    if (!s.history_uuid || s.bookmarks_suspended || s.saved_event_id >= id) return;
    Bookmark b{*s.history_uuid, id};
    auto r = index_->write([&](db::Connection& c) { return db::set_meta(c, "fsevents:" + s.key, b.to_text()); });
    // On a failed write the state in memory stays as it was, so the next call tries again.
    if (!r.ok()) return;
    s.saved_event_id = id;
    s.bookmark_saved_at = clock_.now();
  }

  // Saves a bookmark for each watched drive whose watcher offers an idle id. Unless forced, a
  // drive is skipped for 60 s after its last save, which limits writes on a busy drive.
  void save_idle(bool force) {
    for (auto& [k, s] : drives_) {
      if (!s.watcher) continue;
      if (!force && clock_.now() - s.bookmark_saved_at < std::chrono::seconds(60)) continue;
      if (auto id = s.watcher->idle_id()) save_bookmark(s, *id);
    }
  }

  // Runs one pass with a fresh control; gives whether it was interrupted.
  template <class F>
  bool run_pass(bool interruptible, F&& pass) {
    auto control = std::make_shared<ScanControl>(clock_);
    // Cleared before the control is published, so what is returned concerns this pass and not an
    // earlier one.
    shared_->interrupted = false;
    {
      std::lock_guard lock(shared_->current_mu);
      shared_->current = control;
    }
    // Set only after the control is in place and cleared before it is removed, so a change that
    // comes in between finds a pass to cancel.
    shared_->interruptible = interruptible;
    pass(*control);
    shared_->interruptible = false;
    {
      std::lock_guard lock(shared_->current_mu);
      shared_->current.reset();
    }
    return shared_->interrupted.exchange(false);
  }

  void set_error(const std::string& key, const Error& e) {
    shared_->with_status([&](IndexerStatus& st) { st.drive_errors[key] = full_text(e); });
  }

  void change_batches() {
    looks_asked();
    std::vector<std::string> keys;
    for (auto& [k, s] : drives_) keys.push_back(k);
    for (const auto& key : keys) {
      if (shared_->exit) return;
      auto it = drives_.find(key);
      if (it == drives_.end()) continue;
      DriveState& s = it->second;
      if (!s.watcher) continue;
      auto changes = s.watcher->take_ready(opts_.watch_settle, opts_.watch_max_delay);
      // Catalogued at once, without a quiet time; the slower enrichment of what was added is put
      // off by way of `enrich_since`.
      if (changes && (!changes->deep.empty() || !changes->shallow.empty())) catalogue(s, *changes);
      if (!s.unreadable.empty() && s.unreadable_retry_at && clock_.now() >= *s.unreadable_retry_at) {
        // Unread folders again, as one batch of their own: no change is recorded for
        // them, so the drive's change clock stays where the drive's own changes left it.
        watch::Changes retry;
        retry.deep.assign(s.unreadable.begin(), s.unreadable.end());
        catalogue(s, retry);
      }
      auto wall = s.watcher->last_change_wall();
      shared_->with_status([&](IndexerStatus& st) {
        st.watch[key].last_change = wall ? std::optional<uint64_t>(unix_of(*wall)) : std::nullopt;
      });
    }
  }

  // Folders found out of step with their drive: each is catalogued as a change to it would
  // be; one that is gone too, from the nearest folder above it that is still there, whole.
  // A drive not plugged in is caught up by its next full scan.
  void looks_asked() {
    for (const auto& [key, folders] : index_->take_look_again()) {
      auto it = drives_.find(key);
      if (it == drives_.end() || shared_->exit) continue;
      watch::Changes asked;
      for (const auto& folder : folders) {
        // Normalised so the comparison below can tell whether the climb moved. If "a/b/c" is still
        // there it is read alone; if it is gone but "a/b" is there, "a/b" is read with everything
        // below it. Climbing to the empty path means the top folder of the drive.
        fs::path at = fs::path(folder).lexically_normal();
        std::error_code ec;
        while (!at.empty() && !fs::is_directory(it->second.drive.mount_point / at, ec)) at = at.parent_path();
        (at == fs::path(folder).lexically_normal() ? asked.shallow : asked.deep).push_back(at.generic_string());
      }
      catalogue(it->second, asked);
    }
  }

  // Catalogues one batch, the deep folders first and then the shallow ones, and adds up both
  // reports. The outcome decides whether the bookmark may move, whether enrichment is due and
  // which folders must be tried again.
  void catalogue(DriveState& s, const watch::Changes& changes) {
    std::optional<Error> failure;
    ScanReport total;
    bool complete = false;
    bool cancelled = false;
    run_pass(false, [&](ScanControl& control) {
      struct Ended {
        ScanControl& control;
        bool& cancelled;
        // The control ends with the pass, so its cancelled state is copied out here, on whichever
        // return path the lambda takes.
        ~Ended() { cancelled = control.cancelled(); }
      } ended{control, cancelled};
      auto deep = index_->catalog_dirs(s.drive, changes.deep, true, control);
      if (!deep.ok()) {
        failure = deep.error();
        return;
      }
      total = deep->second;
      complete = deep->second.complete;
      // With the drive gone or the pass cancelled, the shallow folders are not tried and the batch
      // counts as incomplete.
      if (deep->second.gone || control.cancelled()) {
        complete = false;
        return;
      }
      auto shallow = index_->catalog_dirs(s.drive, changes.shallow, false, control);
      if (!shallow.ok()) {
        failure = shallow.error();
        return;
      }
      const ScanReport& r = shallow->second;
      total.files_seen += r.files_seen;
      total.dirs_seen += r.dirs_seen;
      total.added += r.added;
      total.changed += r.changed;
      total.unchanged += r.unchanged;
      total.removed += r.removed;
      total.gone = total.gone || r.gone;
      total.unreadable.insert(total.unreadable.end(), r.unreadable.begin(), r.unreadable.end());
      complete = complete && r.complete;
    });
    if (failure) {
      // After an error it is unknown how much of the batch was read, so a full scan makes up for
      // it and the bookmark is held until then.
      s.bookmarks_suspended = true;
      s.full_scan_wanted = true;
      set_error(s.key, *failure);
      return;
    }
    // A batch that walked to its end but met folders it could not read still counts:
    // what it read is catalogued. The unread folders wait for their back-off (or the
    // next full scan) and the bookmark stays where it is until a full scan completes.
    bool walked = complete || (!total.unreadable.empty() && !total.gone && !cancelled);
    if (walked) {
      if (complete) save_bookmark(s, changes.id);
      // An already waiting enrichment keeps its earlier start; otherwise steady changes would push
      // the maximum delay ahead of them for ever.
      if (total.added + total.changed > 0 && !s.enrich_since) s.enrich_since = clock_.now();
      uint64_t now_unix = clock_.unix_seconds();
      shared_->with_status([&](IndexerStatus& st) {
        auto& w = st.watch[s.key];
        w.batches += 1;
        w.last_catalogued = now_unix;
      });
    }
    if (!complete) s.bookmarks_suspended = true;
    if (walked) note_unreadable(s, changes, total.unreadable);
  }

  // Notes the folders a batch could not read (once per batch) and sets their next try;
  // folders the batch did read are no longer waiting, and when none is, the note goes.
  void note_unreadable(DriveState& s, const watch::Changes& batch, const std::vector<std::string>& unread) {
    // A deep folder covers itself and what is below it, a shallow one only itself, and an empty
    // deep path the whole drive. The test for '/' keeps "a/b" from covering "a/bc".
    auto covered = [&](const std::string& p) {
      for (const auto& d : batch.deep) {
        if (d.empty() || p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/'))
          return true;
      }
      return std::find(batch.shallow.begin(), batch.shallow.end(), p) != batch.shallow.end();
    };
    // Covered folders go out first; those that failed again are put back below from `unread`.
    std::erase_if(s.unreadable, covered);
    std::optional<std::string> note;
    if (unread.empty()) {
      if (!s.unreadable.empty()) return;  // others still wait for their try
      s.unreadable_attempts = 0;
      s.unreadable_retry_at.reset();
    } else {
      // A retry time still set means an earlier failure is unresolved, so the wait grows: 60 s
      // after the first failing batch, 120 s after the second. The count is shared by the drive's
      // folders, so a failure in a different folder raises it too.
      bool retried = s.unreadable_retry_at.has_value();
      s.unreadable.insert(unread.begin(), unread.end());
      if (retried) ++s.unreadable_attempts;
      s.unreadable_retry_at = clock_.now() + back_off(s.unreadable_attempts);
      std::string first = *s.unreadable.begin();
      note = "couldn't read " + (first.empty() ? std::string("the top folder") : first);
      if (s.unreadable.size() > 1) note->append(" and " + std::to_string(s.unreadable.size() - 1) + " other folders");
      note->append("; trying again later");
    }
    shared_->with_status([&](IndexerStatus& st) {
      auto& w = st.watch[s.key];
      if (note) {
        // Replaces whatever note was there. The branch below removes only notes that begin with
        // these words, so one left by mount() about the watcher stays.
        w.note = note;
      } else if (w.note && w.note->rfind("couldn't read ", 0) == 0) {
        w.note.reset();
      }
    });
  }

  // Scans the first drive that is due and returns true, or false when none is. A drive is due when
  // a scan was asked for, none is known, or the interval has run out; the interval depends on
  // whether it has a watcher.
  bool full_scan() {
    if (shared_->exit) return false;
    auto now = clock_.now();
    for (auto& entry : drives_) {
      // Named references, not a structured binding: lambdas below capture them (clang 14).
      const auto& key = entry.first;
      auto& s = entry.second;
      auto interval = s.watcher ? opts_.rescan_watched : opts_.rescan_unwatched;
      if (!(s.full_scan_wanted || !s.last_full_scan || now - *s.last_full_scan >= interval)) continue;
      // Taken before the walk starts. A change made during the walk gets a later id, so it is
      // replayed after a restart even if the walk had already passed its folder. An id taken
      // afterwards would skip it.
      uint64_t event_id = platform::watch::current_event_id();
      Result<ScanReport> report = Error("not run");
      bool interrupted = run_pass(true, [&](ScanControl& control) { report = index_->scan(s.drive, opts_.pass, control); });
      if (!report.ok()) {
        set_error(key, report.error());
      } else {
        ScanReport r = *report;
        shared_->with_status([&](IndexerStatus& st) {
          st.drive_errors.erase(key);
          st.reports[key] = r;
        });
      }
      // Cleared, and the time noted, after a failed scan too. Otherwise the drive would be due
      // again at once and the loop would scan it without pause.
      s.full_scan_wanted = false;
      s.last_full_scan = clock_.now();
      if (report.ok()) {
        if (report->complete) {
          // The walk tried every folder; those it still couldn't read wait for the next
          // full scan or a change of theirs.
          s.unreadable.clear();
          // With the set now empty, this call resets the back-off and removes the note about
          // unread folders.
          note_unreadable(s, {}, {});
        }
        if (report->complete && s.watcher) {
          // A complete scan has covered whatever the failed batches missed, so the bookmark may
          // move again. The flag must be cleared first, or save_bookmark() would refuse.
          s.bookmarks_suspended = false;
          save_bookmark(s, event_id);
        }
        if (interrupted) {
          // A change stopped the scan, so what remains is left to enrichment(), which may then use
          // the full number of workers as the scan would have.
          if (!s.enrich_since) s.enrich_since = clock_.now();
          s.enrich_all_workers = true;
        } else if (!report->cancelled) {
          // Reached only by a scan that ran without being cancelled, so nothing is left waiting
          // for enrichment.
          s.enrich_since.reset();
          s.enrich_all_workers = false;
        }
      }
      return true;
    }
    return false;
  }

  // The pass is due once the drive has been quiet long enough, but no later than the maximum delay
  // after the first waiting change. With 30 s of quiet and a maximum of 600 s, work waiting since
  // 0 with a last change at 50 is due at 80; with a last change at 590 it is due at 600.
  std::optional<TimePoint> enrich_deadline(const DriveState& s) const {
    if (!s.enrich_since) return std::nullopt;
    TimePoint quiet_from = *s.enrich_since;
    if (s.watcher) {
      if (auto last = s.watcher->last_change_at(); last && *last > quiet_from) quiet_from = *last;
    }
    return std::min(quiet_from + opts_.enrich_quiet, *s.enrich_since + opts_.enrich_max_delay);
  }

  // Runs the pass for the first drive whose deadline has come and returns true, or false when none
  // has.
  bool enrichment() {
    auto now = clock_.now();
    for (auto& entry : drives_) {
      const auto& key = entry.first;
      auto& s = entry.second;
      auto deadline = enrich_deadline(s);
      if (!deadline || *deadline > now) continue;
      PassOptions pass = opts_.pass;
      uint32_t all = std::max<uint32_t>(opts_.pass.workers, 1);
      // Keeps the load low while the drive is in use: with 8 workers and a busy limit of 2 it uses
      // 2, and a busy limit of 0 still gives 1.
      if (!s.enrich_all_workers) pass.workers = opts_.busy_workers == 0 ? 1 : std::min(opts_.busy_workers, all);
      // Once the work has waited for the maximum delay, changes can no longer stop it; a drive
      // that changes all the time would otherwise never be finished.
      bool interruptible = now - *s.enrich_since < opts_.enrich_max_delay;
      Result<ScanReport> report = Error("not run");
      bool interrupted = run_pass(interruptible, [&](ScanControl& control) {
        report = index_->rescan_dirs(s.drive, {}, true, pass, control);
      });
      if (!report.ok()) {
        // A failed pass is not repeated straight away. Enrichment waits until a new change, a full
        // scan or a new mount brings it up again.
        s.enrich_since.reset();
        s.enrich_all_workers = false;
        set_error(key, report.error());
      } else if (!interrupted) {
        // An interrupted pass skips this and keeps its start time, so it comes due again and the
        // maximum delay goes on counting.
        s.enrich_since.reset();
        s.enrich_all_workers = false;
      }
      return true;
    }
    return false;
  }

  void idle() {
    save_idle(false);
    // Damage in pages that nothing has read yet (an unclean stop's torn writes, a failing
    // disk) would only show when a search happens on them: the first quiet moment after
    // each start reads every page once.
    if (!pages_checked_) {
      // Set before the check, so it runs once per start whatever its result.
      pages_checked_ = true;
      (void)index_->check_pages();
      if (shared_->exit) return;
    }
    auto now = clock_.now();
    // The sleep ends at the earliest of the next poll, a settled batch of changes, an enrichment
    // deadline and a retry of unread folders. A new kind of timed work must be added here too, or
    // it may wait for up to `idle_wake`.
    TimePoint deadline = now + opts_.idle_wake;
    for (auto& [k, s] : drives_) {
      if (s.watcher) {
        if (auto due = s.watcher->due(opts_.watch_settle, opts_.watch_max_delay)) deadline = std::min(deadline, *due);
      }
      if (auto e = enrich_deadline(s)) deadline = std::min(deadline, *e);
      if (!s.unreadable.empty() && s.unreadable_retry_at) deadline = std::min(deadline, *s.unreadable_retry_at);
    }
    // A deadline already past is moved 10 ms ahead, so the loop can't spin without a pause.
    deadline = std::max<TimePoint>(deadline, now + std::chrono::milliseconds(10));
    std::unique_lock lock(shared_->wake_mu);
    // The predicate is the flag itself, so a wake sent before the wait began is not missed.
    wait_until(clock_, shared_->wake_cv, lock, deadline, [&] { return shared_->wake; });
    shared_->wake = false;
  }

  void orderly_end() {
    // The last bookmarks are written while the indexing lock is still held; once it is released,
    // another process may start indexing the same drives.
    save_idle(true);
    shared_->with_status([](IndexerStatus& st) {
      for (auto& [k, w] : st.watch) w.watching = false;
    });
    {
      std::lock_guard held(shared_->lock_mu);
      lock_.reset();
      shared_->holds_lock = false;
    }
    drives_.clear();
  }

  std::shared_ptr<Index> index_;
  DriveLister lister_;
  IndexerOptions opts_;
  std::shared_ptr<Indexer::Shared> shared_;
  WatcherStarter starter_;
  Clock& clock_;
  // Keyed by drive key. Destroying an entry also destroys its watcher.
  std::map<std::string, DriveState> drives_;
  std::optional<TimePoint> last_poll_;
  bool pages_checked_ = false;
  std::optional<IndexLock> lock_;
};

}  // namespace

std::unique_ptr<Indexer> Indexer::start(std::shared_ptr<Index> index, DriveLister list_drives, IndexerOptions options) {
  // Read before `index` is moved away in the next statement. The starter uses this bare pointer,
  // which relies on the index outliving the watchers; the worker holds the index for that long.
  Clock* clock = &index->clock();
  return start_with(std::move(index), std::move(list_drives), std::move(options),
                    [clock](const fs::path& p, std::optional<uint64_t> since, std::function<void()> on_change) {
                      return watch::Watcher::start(p, since, std::move(on_change), *clock);
                    });
}

// Does the work of start() with a watcher starter chosen by the caller, so watching can be
// replaced without touching the worker.
std::unique_ptr<Indexer> Indexer::start_with(std::shared_ptr<Index> index, DriveLister list_drives,
                                             IndexerOptions options, WatcherStarter starter) {
  std::unique_ptr<Indexer> out(new Indexer());
  out->shared_ = std::make_shared<Shared>();
  out->shared_->index_root = index->root();
  out->shared_->clock = &index->clock();
  auto shared = out->shared_;
  std::weak_ptr<Shared> weak = shared;
  // The index may outlive this indexer, so its callback holds the shared block weakly and then
  // does nothing.
  index->on_look_again([weak] {
    if (auto sh = weak.lock()) sh->do_wake();
  });
  auto worker = std::make_shared<Worker>(std::move(index), std::move(list_drives), std::move(options), shared,
                                         std::move(starter));
  // The thread owns the worker and the shared block together with the handle, so both stay valid
  // if shutdown() detaches it.
  out->thread_.emplace([worker, shared] {
    platform::set_thread_name("tarvolk-indexer");
    // Signals from a destructor, so `finished` is set after run() however it returns.
    struct ExitSignal {
      std::shared_ptr<Shared> shared;
      ~ExitSignal() {
        std::lock_guard lock(shared->finished_mu);
        shared->finished = true;
        shared->finished_cv.notify_all();
      }
    } signal{shared};
    worker->run();
  });
  return out;
}

// The two mutexes are taken one after the other, never nested. The progress may therefore be
// slightly newer than the rest of the status, and it is absent between passes.
IndexerStatus Indexer::status() const {
  IndexerStatus out;
  {
    std::lock_guard lock(shared_->status_mu);
    out = shared_->status;
  }
  std::lock_guard lock(shared_->current_mu);
  if (shared_->current) out.progress = shared_->current->progress();
  return out;
}

void Indexer::rescan_now() {
  // The flag is set before the wake, so the worker finds the request when it looks.
  shared_->rescan = true;
  shared_->do_wake();
}

void Indexer::drives_changed() {
  // Only brings the next poll forward; drives that are still in place are not scanned again for
  // it.
  shared_->list_drives = true;
  shared_->do_wake();
}

void Indexer::shutdown() {
  // Set before the cancel, so that when the running pass ends early the worker sees `exit` and
  // does not start another.
  shared_->exit = true;
  {
    std::lock_guard lock(shared_->current_mu);
    if (shared_->current) shared_->current->cancel = true;
  }
  shared_->do_wake();
  // The thread handle is taken away below, so a second call, such as the one from the destructor,
  // ends here.
  if (!thread_) return;
  std::thread t = std::move(*thread_);
  thread_.reset();
  bool finished;
  {
    std::unique_lock lock(shared_->finished_mu);
    // A pass may be stuck in a call to a drive that doesn't answer, so the wait is limited to 2 s
    // on the index's clock.
    finished = wait_until(*shared_->clock, shared_->finished_cv, lock, shared_->clock->now() + std::chrono::seconds(2),
                          [&] { return shared_->finished; });
  }
  if (finished) {
    t.join();
  } else {
    std::fprintf(stderr, "Kelvarun: the indexer is waiting on a drive; not waiting for it\n");
    // The files it is working on stay pending: stopping isn't their fault.
    {
      std::lock_guard held(shared_->lock_mu);
      // Noted only while the worker still holds the indexing lock; without it, the journal in that
      // folder may belong to another process.
      if (shared_->holds_lock) enrich::note_orderly_stop(shared_->index_root);
    }
    // The thread ends by itself once the drive answers, using the objects it shares ownership of.
    t.detach();
  }
}

Indexer::~Indexer() { shutdown(); }

}  // namespace kv::index
