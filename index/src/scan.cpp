/*
 * Compares what lies on a drive with the rows stored for it and writes the difference. walk_scope
 * loads the stored rows of one folder tree into maps; Walk then reads the folders, takes out each
 * row it meets and queues an op for what is new or different. flush writes the ops in batches, the
 * full ones on a second thread while the walk reads on. Rows left in the maps are deleted, but
 * only after an uncancelled walk of a drive that is still mounted. scan covers a whole drive,
 * catalog_dirs the given folders, and scan and rescan_dirs go on to enrichment.
 */
#include "index/src/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include "core/src/unicode.h"
#include "index/src/index.h"
#include "index/src/preview_kind.h"
#include "platform/src/disk/mounts.h"
#include "platform/src/priority/background.h"

namespace kv::index {

namespace fs = std::filesystem;

namespace scan {

namespace {

// Compared byte for byte, case included, and for folders alone: a file named "venv" is still
// catalogued.
constexpr std::string_view kSkippedFolders[] = {
    "venv", ".git", ".venv", ".cache", "RECYCLER", ".fseventsd", ".Trashes", ".DocumentRevisions-V100",
    "__pycache__", "$RECYCLE.BIN", "node_modules", "site-packages", "dist-packages", ".Spotlight-V100",
    ".TemporaryItems", "System Volume Information"};

// The top of a drive is the empty path, so its entries get no leading slash: "" and "a" give "a",
// "a" and "b" give "a/b". Stored paths and map keys rely on this one form.
std::string join(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out += '/';
  out += name;
  return out;
}

// A folder holding an entry of this name marks itself as a cache. The entry's presence is enough,
// its content isn't read, and a symbolic link of that name counts without being followed.
bool has_cachedir_tag(int parent_fd, std::string_view name) {
  std::string p(name);
  p += "/CACHEDIR.TAG";
  return ::faccessat(parent_fd, p.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::string join_path(const std::string& parent, std::string_view name) { return join(parent, name); }

std::string_view kind_words(media::MediaKind kind) {
  switch (kind) {
    case media::MediaKind::Image: return "photo image picture";
    case media::MediaKind::RawImage: return "photo raw image";
    case media::MediaKind::Video: return "video clip footage";
    case media::MediaKind::Audio: return "audio sound";
    case media::MediaKind::Document: return "document";
    case media::MediaKind::Other: return "";
  }
  return "";
}

// Decides the first probe_state of a row: 0 (owed) where this is true, 3 (not applicable)
// elsewhere. file() uses it again to reopen rows that were stored with 3.
bool probe_applies(media::MediaKind k) {
  return k == media::MediaKind::Image || k == media::MediaKind::RawImage || k == media::MediaKind::Video ||
         k == media::MediaKind::Audio;
}

bool skip_name(std::string_view name, bool is_dir) {
  if (!name.empty() && name.front() == '.') return true;
  if (is_dir) {
    for (auto s : kSkippedFolders) {
      if (s == name) return true;
    }
    return false;
  }
  return name == "desktop.ini" || name == "Thumbs.db" || name == "Icon\r";
}

// Tests the name first, since that costs no system call; only a folder that passes is looked into
// for its cache tag. The raw bytes go to the tag test, because a repaired name wouldn't exist on
// the disk.
bool skip_entry(int parent_fd, std::string_view raw_name, bool is_dir) {
  // Most names are valid UTF-8 and need no lossy copy.
  if (unicode::is_valid_utf8(raw_name) ? skip_name(raw_name, is_dir)
                                       : skip_name(unicode::from_utf8_lossy(raw_name), is_dir))
    return true;
  return is_dir && has_cachedir_tag(parent_fd, raw_name);
}

// A walk from the top never gets below a skipped folder, but a scope may start there directly. So
// each folder on the way is tested: for "a/b" first "a" and its cache tag, then "a/b" and its own.
bool is_skipped_rel(const fs::path& mount_point, const std::string& path) {
  if (path.empty()) return false;
  fs::path here = mount_point;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (skip_name(comp, true) || skip_name(comp, false)) return true;
    here /= comp;
    struct stat st;
    if (::lstat((here / "CACHEDIR.TAG").c_str(), &st) == 0) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// Cleans a list of drive-relative folders: outer slashes go, duplicates merge, and paths with
// "//", "." or ".." inside are dropped. An empty path or one of slashes alone becomes "", the
// drive's top. When recursive, folders below another one in the list are left out, as that walk
// covers them: "/a/b/", "a" and "ab" give "a" and "ab".
std::vector<std::string> top_dirs(const std::vector<std::string>& folders, bool recursive) {
  std::set<std::string> kept;
  for (const auto& f : folders) {
    size_t b = f.find_first_not_of('/');
    if (b == std::string::npos) {
      kept.insert("");
      continue;
    }
    size_t e = f.find_last_not_of('/');
    std::string t = f.substr(b, e - b + 1);
    if (t.find("//") != std::string::npos) continue;
    bool bad = false;
    size_t start = 0;
    while (!bad) {
      size_t slash = t.find('/', start);
      std::string comp = t.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (comp == "." || comp == "..") bad = true;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!bad) kept.insert(t);
  }
  std::vector<std::string> out;
  for (const auto& k : kept) {
    if (recursive) {
      bool covered = false;
      // Each kept folder is compared, not just the last one, because sorting can put a sibling
      // between parent and child: "a", "a-b", "a/b" is the set's order, as "-" sorts before "/".
      for (const auto& o : out) {
        if (o.empty() || k == o || (k.size() > o.size() && k.compare(0, o.size(), o) == 0 && k[o.size()] == '/'))
          covered = true;
      }
      if (covered) continue;
    }
    out.push_back(k);
  }
  return out;
}

std::optional<int64_t> volume_marker(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Keeps the low 32 bits of the device number and reads them as signed, so 0xFFFFFFFF becomes -1
  // however wide the platform's type is.
  return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(st.st_dev)));
}

// Closes a pass: the last phase shown is 9 when cancelled and 8 otherwise. secs is measured here
// up to the end of enrichment, which is why scan and rescan_dirs put their own walking time back
// afterwards.
void finish(ScanControl& control, ScanReport& report, Clock::TimePoint start) {
  report.cancelled = control.cancelled();
  report.secs = std::chrono::duration<double>(control.clock().now() - start).count();
  bool cancelled = report.cancelled;
  control.update([&](ScanProgress& p) { p.phase = cancelled ? 9 : 8; });
}

// Loads the stored rows a walk is compared with, keyed by drive-relative path. With `whole` it
// takes everything at or below the path; without it, the files directly in the folder, its direct
// subfolders and the folder's own row.
Result<StoredRows> load_existing(db::Connection& conn, int64_t drive_id, const std::string& path, bool whole) {
  StoredRows rows;
  // The range in the SQL is slightly too wide, so each row is tested again. For "a" the range runs
  // up to "a0" and lets in "a-b", as "-" sorts before "/"; this test drops it and keeps "a" and
  // "a/b".
  auto under = [&](std::string_view p) {
    return p == path || path.empty() || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 &&
                                          p[path.size()] == '/');
  };
  if (whole) {
    // Below P: from P itself up to P followed by "0", the character after "/". The drive's
    // top has no upper bound: any text, U+10FFFF included, may begin a top-level name.
    std::string hi = path + "0";
    // The whole of a drive holding most of the catalogue's files is read straight from the
    // table, in its own order, rather than by looking up each row the index points to;
    // the map is made as large as the drive's count of files at once.
    bool most = false;
    if (path.empty()) {
      KV_TRY(db::Stmt n, db::Stmt::prepare(conn, "SELECT files, (SELECT sum(files) FROM drive_totals) "
                                                 "FROM drive_totals WHERE drive_id = ?1"));
      n.bind(1, drive_id);
      KV_TRY(bool row, n.step());
      if (row) {
        rows.files.reserve(static_cast<size_t>(std::max<int64_t>(0, n.i64(0))));
        // At least half of all files counts as most: with 1000 files in total, a drive of 600
        // (1200 >= 1000) reads the table in order, one of 400 (800 < 1000) goes through the index.
        // A drive without a totals row keeps the index and reserves nothing.
        most = n.i64(0) * 2 >= n.i64(1);
      }
    }
    const std::string files_sql =
        std::string("SELECT parent, name, id, size, mtime, kind, probe_state, preview_state FROM files") +
        (most ? " NOT INDEXED" : "") + " WHERE drive_id = ?1 AND parent >= ?2" + (path.empty() ? "" : " AND parent < ?3");
    KV_TRY(db::Stmt f, db::Stmt::prepare(conn, files_sql));
    f.bind(1, drive_id).bind(2, path);
    if (!path.empty()) f.bind(3, hi);
    for (;;) {
      KV_TRY(bool row, f.step());
      if (!row) break;
      // A rescan reads every row of the drive here: the key is made from the row's own
      // bytes, with no copies of its parts on the way.
      std::string_view parent = f.blob(0);
      if (!under(parent)) continue;
      rows.files.emplace(join(parent, f.blob(1)),
                         Existing{std::string(f.blob(5)), f.i64(2), static_cast<uint64_t>(f.i64(3)), f.i64(4),
                                  static_cast<int>(f.i64(6)), static_cast<int>(f.i64(7))});
    }
    KV_TRY(db::Stmt d, db::Stmt::prepare(conn, path.empty() ? "SELECT path, id FROM dirs WHERE drive_id = ?1 AND path >= ?2"
                                                            : "SELECT path, id FROM dirs WHERE drive_id = ?1 AND path >= ?2 "
                                                              "AND path < ?3"));
    d.bind(1, drive_id).bind(2, path);
    if (!path.empty()) d.bind(3, hi);
    for (;;) {
      KV_TRY(bool row, d.step());
      if (!row) break;
      std::string p = d.text(0);
      if (under(p)) rows.dirs.emplace(std::move(p), d.i64(1));
    }
  } else {
    KV_TRY(db::Stmt f, db::Stmt::prepare(conn,
                                         "SELECT name, id, size, mtime, kind, probe_state, preview_state "
                                         "FROM files WHERE drive_id = ?1 AND parent = ?2"));
    f.bind(1, drive_id).bind(2, path);
    for (;;) {
      KV_TRY(bool row, f.step());
      if (!row) break;
      rows.files.emplace(join(path, f.text(0)),
                         Existing{f.text(4), f.i64(1), static_cast<uint64_t>(f.i64(2)), f.i64(3),
                                  static_cast<int>(f.i64(5)), static_cast<int>(f.i64(6))});
    }
    // The folder's own row is included so that walk_scope can tell whether the folder is stored
    // already, and can delete the row when the folder is gone.
    KV_TRY(db::Stmt d, db::Stmt::prepare(conn,
                                         "SELECT path, id FROM dirs WHERE drive_id = ?1 AND (parent = ?2 OR path = ?2)"));
    d.bind(1, drive_id).bind(2, path);
    for (;;) {
      KV_TRY(bool row, d.step());
      if (!row) break;
      rows.dirs.emplace(d.text(0), d.i64(1));
    }
  }
  return rows;
}

}  // namespace scan

namespace {

// Whole seconds, with times before 1970 stored as 0. Stored and fresh times both pass through
// here, so they compare equal as long as the file's time stands.
int64_t mtime_of(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec); }

// "a/b/c" gives parent "a/b" and name "c"; a top-level "a" gives an empty parent, matching the way
// join builds paths.
void split_path(const std::string& path, std::string& parent, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent.clear();
    name = path;
  } else {
    parent = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Prepares a statement on its first use and keeps it for the rest of the batch, so a batch without
// updates never prepares the update statements. On false the caller returns the connection's
// error.
bool insert_prepared(db::Connection& c, db::Stmt& st, const char* sql) {
  if (st.prepared()) return true;
  auto r = db::Stmt::prepare(c, sql);
  if (!r.ok()) return false;
  st = std::move(r).value();
  return true;
}

// The slash test keeps siblings apart: "photos/x" is under "photos", "photos2" isn't. An empty top
// holds everything, so an unreadable drive top protects all the rows.
bool is_under(const std::string& p, const std::string& top) {
  return top.empty() || p == top ||
         (p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/');
}

// The state of one walk.
struct Walk {
  Index& index;
  int64_t drive_id;
  const Drive& drive;
  const MountMarker& marker;
  ScanControl& control;
  ScanReport& report;
  uint64_t& seen;
  bool recursive;
  bool check_mounts;
  std::string scope;
  // Stored rows the walk hasn't met yet. Meeting an entry erases its row, so what remains at the
  // end is taken as gone from the drive.
  scan::StoredRows rows;
  std::vector<WalkOp> pending;
  // Paths that weren't read or entered. Rows at or below them stay in the catalogue, as nothing is
  // known about what is there now.
  std::vector<std::string> skipped;
  Status error;
  bool stop = false;
  // A bulk load (whole drive, nothing stored): whether the next batch may drop the
  // files' secondary indexes, and whether they are dropped.
  bool bulk = false;
  // Set by flush on the writer thread, so it may be read only after settle() has waited for that
  // thread.
  bool dropped = false;

  // Once a drive is unplugged, its mount point may be missing or be a plain folder on another
  // disk. The device number tells the second case apart, and where mount roots are required the
  // volume is checked too.
  bool drive_still_there() {
    struct stat st;
    if (::stat(drive.mount_point.c_str(), &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_dev) != marker.dev) return false;
    return !check_mounts || platform::disk::is_mount_root(drive.mount_point, marker.dev, marker.volume_id);
  }

  // Tells one bad folder from a lost drive. With the drive still there, the path is protected and
  // the walk goes on; with the drive gone, the walk stops and walk_scope deletes nothing.
  void unreadable(const std::string& rel) {
    skipped.push_back(rel);
    report.unreadable.push_back(rel);
    if (!drive_still_there()) {
      report.gone = true;
      stop = true;
    }
  }

  // The full batch being written on its own thread while the walk reads on. One at a
  // time, so batches are written in the order they were made.
  std::future<Status> writing;

  // A walk that queues fewer than 5000 ops never starts a writer thread; walk_scope writes them
  // itself at the end. Such a small first load therefore keeps its indexes throughout.
  void queue(WalkOp op) {
    pending.push_back(std::move(op));
    if (pending.size() >= 5000) hand_over();
  }

  // Hands the pending batch to a writer thread once the one before it is written.
  void hand_over() {
    // Waiting here limits the walk to one batch being written and one being filled, however slow
    // the database is. It also makes reading `dropped` on the next line sound, as the writer has
    // finished with it.
    if (!settle()) return;
    Index::BulkLoad load{.drop = bulk && !dropped, .dropped = &dropped};
    // Only the first full batch may drop the indexes; by the second one the table has rows.
    bulk = false;
    std::vector<WalkOp> batch;
    batch.swap(pending);
    pending.reserve(batch.size());
    // The batch moves into the task, so the walk can fill `pending` without sharing it. The task
    // uses this Walk and its `dropped`; a future from std::async waits in its destructor, so even
    // an early return can't leave the task running on a destroyed Walk.
    writing = std::async(std::launch::async, [this, load, batch = std::move(batch)]() mutable {
      return index.flush(drive_id, batch, load);
    });
  }

  // Waits for the batch being written; false (and the walk stopped) when it failed.
  bool settle() {
    // get() empties the future, so a second call lands here and answers from the stored error.
    // Calling settle() with nothing under way is therefore harmless.
    if (!writing.valid()) return error.ok();
    Status s = writing.get();
    if (!s.ok()) {
      // What was queued after a failed batch is thrown away: the walk ends with this error, and a
      // later walk finds the same differences again.
      pending.clear();
      error = s;
      stop = true;
    }
    return s.ok();
  }

  // Publishes the counts at each multiple of 1000 entries, to keep the cost of updating low, but
  // asks about cancelling after each entry so a stop takes effect quickly. walk_scope publishes
  // the exact final counts.
  void after_entry() {
    if (seen % 1000 == 0) {
      uint64_t s = seen, a = report.added, c = report.changed;
      control.update([&](ScanProgress& p) {
        p.seen = s;
        p.added = a;
        p.changed = c;
      });
    }
    if (control.cancelled()) stop = true;
  }

  // Decides what one regular file needs. No stored row means an insert, another size or
  // modification time means an update that starts it afresh, and otherwise the file is untouched
  // unless its kind or a state set to 3 no longer fits its name.
  void file(const std::string& rel, const std::string& parent, std::string_view name, const struct stat& st) {
    report.files_seen += 1;
    const auto size = static_cast<uint64_t>(st.st_size);
    const int64_t mtime = mtime_of(st);
    const media::MediaKind kind = media::kind_of(name);
    // The facts of a file to write; an unchanged file (most of a rescan) needs none.
    auto facts = [&] {
      NewFile f;
      f.inode = static_cast<uint64_t>(st.st_ino);
      f.parent = parent;
      f.name = std::string(name);
      f.ext = media::extension_of(name);
      f.size = size;
      f.mtime = mtime;
      f.kind = kind;
      return f;
    };
    auto it = rows.files.find(rel);
    if (it == rows.files.end()) {
      report.added += 1;
      queue(WalkOp{.type = WalkOp::Type::Insert, .file = facts()});
      return;
    }
    scan::Existing e = std::move(it->second);
    // The row is taken out before the outcome is known, because the file exists whichever branch
    // follows and must not be deleted at the end.
    rows.files.erase(it);
    if (e.size != size || e.mtime != mtime) {
      report.changed += 1;
      queue(WalkOp{.type = WalkOp::Type::Update, .file = facts(), .id = e.id});
      return;
    }
    report.unchanged += 1;
    // Only a preview given up on (state 3) asks whether this name renders.
    bool renders = e.preview_state == 3 && preview::can_render(name);
    std::string_view kind_name = media::kind_text(kind);
    // The content is the same but the name is now classed differently from what is stored. The
    // probe starts again at 0, or at 3 if the new kind has none, and the search words are
    // rewritten; a finished preview keeps its state.
    if (e.kind != kind_name) {
      queue(WalkOp{.type = WalkOp::Type::Reclassify,
                   .id = e.id,
                   .probe_state = scan::probe_applies(kind) ? 0 : 3,
                   .preview_state = (e.preview_state == 3 && renders) ? 0 : e.preview_state,
                   .kind = kind,
                   .words = true});
      return;
    }
    // A state of 3 goes back to 0 when the kind can be probed or the name rendered after all. With
    // probe 3 and preview 1 on a video, the row becomes probe 0 and still has preview 1.
    bool reopen_probe = e.probe_state == 3 && scan::probe_applies(kind);
    bool reopen_preview = e.preview_state == 3 && renders;
    if (!reopen_probe && !reopen_preview) return;
    queue(WalkOp{.type = WalkOp::Type::Reclassify,
                 .id = e.id,
                 .probe_state = reopen_probe ? 0 : e.probe_state,
                 .preview_state = reopen_preview ? 0 : e.preview_state,
                 .kind = kind,
                 .words = false});
  }

  // Walks the open folder `fd` (drive-relative `rel`, at `depth` below the scope).
  void walk_dir(int fd, const std::string& rel, int depth) {
    // From here the directory stream owns `fd`, and closedir closes it on the way out. Entries are
    // reached relative to this open folder, so a folder renamed higher up doesn't lead the walk
    // elsewhere. Each level of depth holds one descriptor open while its subfolders are walked.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      unreadable(rel);
      return;
    }
    struct Sub {
      std::string name;
    };
    errno = 0;
    while (!stop) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared before each call, since the work on the previous entry may have set it.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) unreadable(rel);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      struct stat st;
      bool have_stat = false;
      // Some file systems don't report the type with the name, so it is asked for here and the
      // result kept for use below. Anything neither folder nor regular file is filed as a link,
      // which the walk leaves alone.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          unreadable(scan::join_path(rel, name));
          after_entry();
          continue;
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      bool is_dir = type == DT_DIR;
      // Rows stored earlier for a skipped entry stay in `rows` and so are deleted at the end. A
      // folder that has since received a cache tag leaves the catalogue this way.
      if (scan::skip_entry(dirfd(d), name, is_dir)) continue;
      if (!unicode::is_valid_utf8(name)) continue;
      seen += 1;
      std::string child = scan::join_path(rel, name);
      if (is_dir) {
        report.dirs_seen += 1;
        auto it = rows.dirs.find(child);
        bool stored = it != rows.dirs.end();
        if (stored) rows.dirs.erase(it);
        bool enter = true;
        // A shallow walk doesn't enter a subfolder it already knows. The subfolder's own row has
        // just been taken out, and listing it as skipped protects whatever is stored below it.
        if (stored && !recursive && depth == 0) {
          skipped.push_back(child);
          enter = false;
        } else if (!stored) {
          // A subfolder new to a shallow walk is read to the bottom, since nobody has catalogued
          // it: at depth 1 and below this test is false. Rows that may exist below it without its
          // own row are loaded first, or its files would be inserted as new ones.
          if (!recursive && depth == 0) {
            auto more = index.read([&](db::Connection& c) { return scan::load_existing(c, drive_id, child, true); });
            if (!more.ok()) {
              error = more.error();
              stop = true;
              break;
            }
            for (auto& [k, v] : more->files) rows.files.insert_or_assign(k, v);
            for (auto& [k, v] : more->dirs) rows.dirs.insert_or_assign(k, v);
            rows.dirs.erase(child);
          }
          std::optional<int64_t> mtime;
          // The folder is recorded even when its time can't be read; the time is then left unset.
          if (have_stat || ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) mtime = mtime_of(st);
          WalkOp op{.type = WalkOp::Type::Dir, .dir_mtime = mtime, .path = child};
          op.file.parent = rel;
          op.file.name = std::string(name);
          queue(std::move(op));
        }
        // Queueing may have met a failed batch and set `stop`, so it is tested again before going
        // deeper.
        if (enter && !stop) {
          // O_NOFOLLOW covers a folder replaced by a symbolic link since it was listed: the open
          // fails, and the path counts as unreadable, which keeps its rows.
          int sub = ::openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub < 0) {
            unreadable(child);
          } else {
            walk_dir(sub, child, depth + 1);
          }
        }
      } else if (type == DT_REG) {
        if (!have_stat && ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // The name was listed but its facts can't be read. Taking the row out leaves it as
          // stored, neither updated nor deleted.
          rows.files.erase(child);
          after_entry();
          continue;
        }
        // Checked again because the entry may have been replaced between the listing and the stat.
        if (S_ISREG(st.st_mode)) file(child, rel, name, st);
      }
      after_entry();
    }
    ::closedir(d);
  }
};

}  // namespace

// Brings one folder up to date in a fixed order: load the stored rows, walk, wait for the writer,
// write the rest, check the drive, then delete what wasn't met. An empty scope is the whole drive.
// Counts add up in `report` and `seen`, which a caller may share among several scopes.
Status Index::walk_scope(int64_t drive_id, const Drive& drive, const std::string& scope, bool recursive,
                         const MountMarker& marker, ScanControl& control, ScanReport& report, uint64_t& seen) {
  Walk w{*this, drive_id, drive, marker, control, report, seen, recursive, require_mount_roots_, scope, {}, {}, {},
         ok(), false};
  KV_TRY(w.rows, read([&](db::Connection& c) { return scan::load_existing(c, drive_id, scope, recursive); }));
  // A whole drive going into an empty catalogue is a bulk load: the first batch drops the
  // files' secondary indexes and the last one makes them again once every row is in.
  // Searches meanwhile find the same files, only without those indexes to help them.
  w.bulk = scope.empty() && recursive && w.rows.files.empty() && w.rows.dirs.empty();
  // Makes the indexes again in a transaction of its own, for the paths where the last batch
  // didn't. It does nothing when they were never dropped or are back already.
  auto remake_indexes = [&]() -> Status {
    if (!w.dropped) return ok();
    w.dropped = false;
    return write([](db::Connection& c) -> Status {
      KV_TRY(auto tx, db::Transaction::begin(c));
      KV_CHECK(db::add_files_indexes(c));
      return tx.commit();
    });
  };

  bool walk = true;
  fs::path top = scope.empty() ? drive.mount_point : drive.mount_point / scope;
  if (!scope.empty()) {
    struct stat st;
    if (::lstat(top.c_str(), &st) != 0) {
      // Only "no such file" and "not a folder on the way" prove the scope is gone. Any other
      // failure says nothing about its content, so the scope is reported unreadable and its rows
      // are left alone.
      if (errno != ENOENT && errno != ENOTDIR) {
        report.unreadable.push_back(scope);
        return ok();
      }
      // With no walk, every loaded row stays in `rows` and is deleted below, provided the drive is
      // still there: a pulled drive gives the same "no such file".
      walk = false;
    } else if (!S_ISDIR(st.st_mode) || scan::is_skipped_rel(drive.mount_point, scope)) {
      walk = false;
    } else {
      bool stored = w.rows.dirs.erase(scope) > 0;
      // A scope not stored yet may have ancestors that aren't either, so each level is queued from
      // the top: "a/b/c" queues "a", "a/b" and "a/b/c". Levels already stored are left as they are
      // by the INSERT OR IGNORE in flush.
      if (!stored) {
        size_t pos = 0;
        for (;;) {
          size_t slash = scope.find('/', pos);
          std::string part = scope.substr(0, slash);
          std::string parent, name;
          split_path(part, parent, name);
          std::optional<int64_t> mtime;
          struct stat ast;
          if (::lstat((drive.mount_point / part).c_str(), &ast) == 0) mtime = mtime_of(ast);
          WalkOp op{.type = WalkOp::Type::Dir, .dir_mtime = mtime, .path = part};
          op.file.parent = parent;
          op.file.name = name;
          w.queue(std::move(op));
          if (slash == std::string::npos) break;
          pos = slash + 1;
        }
        report.dirs_seen += 1;
      }
    }
  }

  if (walk && !control.cancelled() && w.error.ok()) {
    // The mount point itself may be reached through a symbolic link; folders below it never are.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (scope.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      w.unreadable(scope);
    } else {
      w.walk_dir(fd, scope, 0);
    }
  }
  // Nothing below may look at the error, the pending ops or `dropped` before the writer has
  // finished with them.
  w.settle();
  if (!w.error.ok()) {
    w.pending.clear();
    (void)remake_indexes();
    return w.error;
  }
  // The last batch also remakes the indexes, in the transaction that adds its rows, and then
  // clears `dropped`.
  Status flushed = flush(drive_id, w.pending, {.remake = w.dropped, .dropped = &w.dropped});
  // Nothing was pending, or the batch failed: the indexes are made on their own.
  Status made = remake_indexes();
  if (flushed.ok()) flushed = made;
  KV_CHECK(flushed);
  // Checked once more after all reading, because a drive pulled midway can make folders look empty
  // or missing. This check stands between such a walk and the deletion of the drive's rows.
  if (!w.drive_still_there()) report.gone = true;

  // A cancelled walk leaves unvisited rows in the maps that look just like rows of deleted files,
  // so nothing is removed then.
  if (!report.gone && !control.cancelled()) {
    auto covered = [&](const std::string& p) {
      for (const auto& s : w.skipped) {
        if (is_under(p, s)) return true;
      }
      return false;
    };
    std::vector<int64_t> file_ids;
    std::vector<int64_t> dir_ids;
    for (const auto& [path, e] : w.rows.files) {
      if (!covered(path)) file_ids.push_back(e.id);
    }
    for (const auto& [path, id] : w.rows.dirs) {
      if (covered(path)) continue;
      dir_ids.push_back(id);
      // A shallow load holds only direct children, so the contents of a vanished subfolder are
      // fetched here; otherwise its files would stay behind without their folder.
      if (!recursive) {
        const std::string& folder = path;  // a structured binding can't be captured (clang 14)
        KV_TRY(auto below, read([&](db::Connection& c) { return scan::load_existing(c, drive_id, folder, true); }));
        for (const auto& [p, e] : below.files) file_ids.push_back(e.id);
        for (const auto& [p, i] : below.dirs) dir_ids.push_back(i);
      }
    }
    // One row can be collected twice: with "x" and "x/y" both left over, loading below "x" brings
    // in "x/y" again. Duplicates go before counting, so `removed` is the number of rows.
    std::sort(file_ids.begin(), file_ids.end());
    file_ids.erase(std::unique(file_ids.begin(), file_ids.end()), file_ids.end());
    std::sort(dir_ids.begin(), dir_ids.end());
    dir_ids.erase(std::unique(dir_ids.begin(), dir_ids.end()), dir_ids.end());
    report.removed += file_ids.size();
    // 12000 files go in three transactions of 5000, 5000 and 2000. Each commits on its own, so a
    // later failure keeps what earlier ones removed.
    for (size_t at = 0; at < file_ids.size(); at += 5000) {
      std::vector<int64_t> chunk(file_ids.begin() + static_cast<long>(at),
                                 file_ids.begin() + static_cast<long>(std::min(file_ids.size(), at + 5000)));
      KV_CHECK(write([&](db::Connection& c) -> Status {
        KV_TRY(auto tx, db::Transaction::begin(c));
        KV_TRY(db::Stmt del, db::Stmt::prepare(c, "DELETE FROM files WHERE id = ?"));
        for (int64_t id : chunk) {
          del.bind(1, id);
          KV_CHECK(del.run());
        }
        return tx.commit();
      }));
      // Comes after the commit, so a failed deletion doesn't leave rows whose pictures are already
      // gone.
      drop_pictures(drive_id, chunk);
    }
    if (!dir_ids.empty()) {
      KV_CHECK(write([&](db::Connection& c) -> Status {
        KV_TRY(auto tx, db::Transaction::begin(c));
        KV_TRY(db::Stmt del, db::Stmt::prepare(c, "DELETE FROM dirs WHERE id = ?"));
        for (int64_t id : dir_ids) {
          del.bind(1, id);
          KV_CHECK(del.run());
        }
        return tx.commit();
      }));
    }
    if (!file_ids.empty() || !dir_ids.empty()) {
      bump_generation();
      shown_changed();
    }
  }
  // after_entry reports only at multiples of 1000 and knows nothing of removals, so the exact
  // counts are published here.
  uint64_t s = seen, a = report.added, c = report.changed, r = report.removed;
  control.update([&](ScanProgress& p) {
    p.seen = s;
    p.added = a;
    p.changed = c;
    p.removed = r;
  });
  return ok();
}

Status Index::flush(int64_t drive_id, std::vector<WalkOp>& ops) { return flush(drive_id, ops, {}); }

// Writes one batch of ops in a single transaction: all of it is stored or none. The caller's
// vector is emptied at the start and isn't refilled on failure. An empty batch returns at once,
// without remaking indexes even if asked.
Status Index::flush(int64_t drive_id, std::vector<WalkOp>& ops, BulkLoad bulk) {
  if (ops.empty()) return ok();
  std::vector<WalkOp> batch;
  batch.swap(ops);
  std::vector<int64_t> changed;
  uint64_t now = clock_->unix_seconds();
  Status s = write([&](db::Connection& c) -> Status {
    // New files go into `files` by one statement at the end, read from the batch itself
    // (scan_batch) rather than copied into a temporary table first. Every statement that
    // writes `files` flushes the full-text tables' pending terms (SQLite opens a statement
    // savepoint for it, and FTS5 writes its pending terms out at each savepoint): one
    // statement per file made a new full-text segment per file, and merging those was
    // most of a first scan.
    KV_TRY(auto tx, db::Transaction::begin(c));
    // Kept local until the commit: a rollback brings the dropped indexes back, and the caller's
    // flag must not claim otherwise.
    bool dropped = false;
    if (bulk.drop) {
      KV_TRY(db::Stmt any, db::Stmt::prepare(c, "SELECT EXISTS (SELECT 1 FROM files)"));
      KV_TRY(bool row, any.step());
      // The whole table has to be empty, not just this drive's part, because searches of other
      // drives' files need the indexes.
      if (row && any.i64(0) == 0) {
        // Releases the read statement first; SQLite refuses to drop an index while a statement on
        // the same connection is still reading.
        any = db::Stmt();
        KV_CHECK(db::drop_files_indexes(c));
        dropped = true;
      }
    }
    std::vector<db::BatchFile> staged;
    db::Stmt update, reclassify, words, dir, del_emb, del_tags, del_frames, del_texts;
    for (const auto& op : batch) {
      switch (op.type) {
        case WalkOp::Type::Insert: {
          const NewFile& f = op.file;
          staged.push_back(db::BatchFile{.parent = f.parent,
                                         .name = f.name,
                                         .ext = f.ext,
                                         .kind = media::kind_text(f.kind),
                                         .size = static_cast<int64_t>(f.size),
                                         .mtime = f.mtime,
                                         .inode = static_cast<int64_t>(f.inode),
                                         .probe_state = scan::probe_applies(f.kind) ? 0 : 3,
                                         .preview_state = preview::can_render(f.name) ? 0 : 3,
                                         .meta_words = scan::kind_words(f.kind)});
          break;
        }
        case WalkOp::Type::Update: {
          // A changed file counts as new content: facts, attempt counts, errors and states are
          // reset, and the rows derived from the old content are deleted. The id and first_seen
          // stay. embed_state takes the same value as preview_state, so a file that can't be
          // rendered gets 3 in both.
          if (!insert_prepared(c, update,
                               "UPDATE files SET size = ?2, mtime = ?3, inode = ?4, kind = ?5, ext = ?6, "
                               "probe_state = ?7, preview_state = ?8, embed_state = ?8, probe_attempts = 0, "
                               "preview_attempts = 0, embed_attempts = 0, frames_attempts = 0, "
                               "vision_attempts = 0, speech_attempts = 0, error = NULL, speech_language = NULL, "
                               "thumb_width = NULL, thumb_height = NULL, format = NULL, width = NULL, "
                               "height = NULL, duration = NULL, frame_rate = NULL, video_codec = NULL, "
                               "audio_codec = NULL, captured_at = NULL, camera = NULL, lens = NULL, iso = NULL, "
                               "gps_lat = NULL, gps_lon = NULL, metadata_json = NULL, frames_state = 0, "
                               "vision_state = 0, speech_state = 0, meta_words = ?9, tag_words = '' "
                               "WHERE id = ?1") ||
              !insert_prepared(c, del_emb, "DELETE FROM embeddings WHERE file_id = ?") ||
              !insert_prepared(c, del_tags, "DELETE FROM tags WHERE file_id = ?") ||
              !insert_prepared(c, del_frames, "DELETE FROM frames WHERE file_id = ?") ||
              !insert_prepared(c, del_texts, "DELETE FROM texts WHERE file_id = ?"))
            return c.error();
          const NewFile& f = op.file;
          update.bind(1, op.id)
              .bind(2, static_cast<int64_t>(f.size))
              .bind(3, f.mtime)
              .bind(4, static_cast<int64_t>(f.inode))
              .bind(5, media::kind_text(f.kind))
              .bind(6, f.ext)
              .bind(7, scan::probe_applies(f.kind) ? 0 : 3)
              .bind(8, preview::can_render(f.name) ? 0 : 3)
              .bind(9, scan::kind_words(f.kind));
          KV_CHECK(update.run());
          for (db::Stmt* d : {&del_emb, &del_tags, &del_frames, &del_texts}) {
            d->bind(1, op.id);
            KV_CHECK(d->run());
          }
          changed.push_back(op.id);
          break;
        }
        case WalkOp::Type::Reclassify: {
          // embed_state follows only when the preview is reopened: with ?4 = 0 a stored 3 becomes
          // 0, while any other value, such as finished work, is kept.
          if (!insert_prepared(c, reclassify,
                               "UPDATE files SET kind = ?2, probe_state = ?3, preview_state = ?4, "
                               "embed_state = CASE WHEN ?4 = 0 AND embed_state = 3 THEN 0 ELSE embed_state END "
                               "WHERE id = ?1"))
            return c.error();
          reclassify.bind(1, op.id).bind(2, media::kind_text(op.kind)).bind(3, op.probe_state).bind(4, op.preview_state);
          KV_CHECK(reclassify.run());
          if (op.words) {
            if (!insert_prepared(c, words, "UPDATE files SET meta_words = ?2 WHERE id = ?1")) return c.error();
            words.bind(1, op.id).bind(2, scan::kind_words(op.kind));
            KV_CHECK(words.run());
          }
          break;
        }
        case WalkOp::Type::Dir: {
          // A folder already stored keeps its row and id. walk_scope depends on this when it
          // queues all the ancestors of a new scope.
          if (!insert_prepared(c, dir,
                               "INSERT OR IGNORE INTO dirs (drive_id, path, parent, name, mtime) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)"))
            return c.error();
          dir.bind(1, drive_id).bind(2, op.path).bind(3, op.file.parent).bind(4, op.file.name).bind(5, op.dir_mtime);
          KV_CHECK(dir.run());
          break;
        }
      }
    }
    if (!staged.empty()) {
      // preview_state is selected twice because embed_state starts out equal to it. All rows of
      // the batch get the same first_seen, and the rowid order stores them in the order they were
      // walked.
      KV_TRY(db::Stmt move, db::Stmt::prepare(c,
                                              "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, "
                                              "inode, first_seen, probe_state, preview_state, embed_state, "
                                              "meta_words) "
                                              "SELECT ?1, parent, name, ext, kind, size, mtime, inode, ?2, "
                                              "probe_state, preview_state, preview_state, meta_words "
                                              "FROM scan_batch(?3) ORDER BY rowid"));
      move.bind(1, drive_id).bind(2, static_cast<int64_t>(now));
      db::bind_batch(move, 3, staged);
      KV_CHECK(move.run());
    }
    if (bulk.remake) KV_CHECK(db::add_files_indexes(c));
    KV_CHECK(tx.commit());
    // The first batch of a bulk load sets the flag, later ones keep it (false || (true &&
    // !false)), and the one that remakes the indexes clears it (false || (true && !true)).
    if (bulk.dropped) *bulk.dropped = dropped || (*bulk.dropped && !bulk.remake);
    return ok();
  });
  if (!s.ok()) return s;
  // Readers are told only after the commit, when they can see the new rows. The generation moves
  // and old pictures are dropped only for updated files, since inserts have no earlier content to
  // replace.
  shown_changed();
  if (!changed.empty()) {
    bump_generation();
    drop_pictures(drive_id, changed);
  }
  return ok();
}

// Records which volume is mounted before the walk, so that drive_still_there can recognise it
// later. Without a marker the callers report the drive as gone and walk nothing.
std::optional<MountMarker> Index::mark_drive(const Drive& drive) {
  struct stat st;
  if (::stat(drive.mount_point.c_str(), &st) != 0) return std::nullopt;
  MountMarker m{static_cast<uint64_t>(st.st_dev), drive.volume_id};
  if (require_mount_roots_ && !platform::disk::is_mount_root(drive.mount_point, m.dev, m.volume_id))
    return std::nullopt;
  return m;
}

// Runs a full pass over one drive: register it, walk it from the top, record the finish, then
// enrich. A drive that vanishes is no error but a report with `gone` set.
Result<ScanReport> Index::scan(const Drive& drive, const PassOptions& options, ScanControl& control) {
  if (!drive.external) return Error("the system drive isn't indexed");
  // The result is ignored: a scan that can't be moved to the background still runs.
  if (options.background) (void)platform::enter_background();
  auto start = clock_->now();
  // The start is stored before the walk and the finish only after a complete one, so a scan cut
  // short keeps its earlier finish time or none.
  KV_TRY(int64_t id, write([&](db::Connection& c) -> Result<int64_t> {
    KV_TRY(int64_t drive_id, drives::register_drive(c, drive, clock_->unix_seconds()));
    KV_TRY(db::Stmt st, db::Stmt::prepare(c, "UPDATE drives SET scan_started = ? WHERE id = ?"));
    st.bind(1, static_cast<int64_t>(clock_->unix_seconds())).bind(2, drive_id);
    KV_CHECK(st.run());
    return drive_id;
  }));
  control.update([&](ScanProgress& p) {
    p = ScanProgress();
    p.drive = drive.name;
    p.phase = 1;
  });
  ScanReport report;
  auto marker = mark_drive(drive);
  uint64_t seen = 0;
  if (!marker) {
    report.gone = true;
  } else {
    KV_CHECK(walk_scope(id, drive, "", true, *marker, control, report, seen));
  }
  // Unreadable folders don't stop a full scan from counting as complete, unlike in catalog_dirs;
  // their rows were kept by the walk.
  report.complete = !report.gone && !control.cancelled();
  if (report.complete) {
    KV_CHECK(write([&](db::Connection& c) -> Status {
      KV_TRY(auto tx, db::Transaction::begin(c));
      KV_TRY(db::Stmt st, db::Stmt::prepare(c, "UPDATE drives SET scan_finished = ? WHERE id = ?"));
      st.bind(1, static_cast<int64_t>(clock_->unix_seconds())).bind(2, id);
      KV_CHECK(st.run());
      KV_CHECK(db::refresh_statistics(c));
      return tx.commit();
    }));
  }
  report.secs = std::chrono::duration<double>(clock_->now() - start).count();
  // finish overwrites secs with the time of the whole pass, enrichment included. The walking time
  // is saved here and put back after it.
  double walk_secs = report.secs;
  if (!report.gone) KV_CHECK(enrich_pending(id, drive, options, control, report));
  scan::finish(control, report, start);
  report.secs = walk_secs;
  KV_CHECK(write([&](db::Connection& c) -> Status {
    // A passive checkpoint moves what it can from the write-ahead log into the database without
    // waiting for readers or writers, so the log of a large scan doesn't linger.
    KV_TRY(db::Stmt st, db::Stmt::prepare(c, "PRAGMA wal_checkpoint(PASSIVE)"));
    KV_TRY(bool row, st.step());
    (void)row;
    return ok();
  }));
  return report;
}

// Catalogues the given folders without enriching them and returns the drive's id, which
// rescan_dirs needs for that step. The scan times of the drive aren't touched, as this is no full
// scan.
Result<std::pair<int64_t, ScanReport>> Index::catalog_dirs(const Drive& drive, const std::vector<std::string>& folders,
                                                           bool recursive, ScanControl& control) {
  if (!drive.external) return Error("the system drive isn't indexed");
  KV_TRY(int64_t id, write([&](db::Connection& c) { return drives::register_drive(c, drive, clock_->unix_seconds()); }));
  control.update([&](ScanProgress& p) {
    p = ScanProgress();
    p.drive = drive.name;
    p.phase = 1;
  });
  ScanReport report;
  uint64_t seen = 0;
  auto marker = mark_drive(drive);
  if (!marker) {
    report.gone = true;
  } else {
    for (const auto& folder : scan::top_dirs(folders, recursive)) {
      // Folders done before a cancel or a lost drive stay written; the rest aren't started, and
      // the report comes out incomplete.
      if (control.cancelled() || report.gone) break;
      KV_CHECK(walk_scope(id, drive, folder, recursive, *marker, control, report, seen));
    }
  }
  // A changed folder that could not be read is not done: the batch is incomplete, so
  // the caller keeps the folder pending and its change-history position unmoved.
  report.complete = !report.gone && !control.cancelled() && report.unreadable.empty();
  return std::make_pair(id, report);
}

// catalog_dirs followed by enrichment. Enrichment also runs when some folders were unreadable and
// is left out only when the drive is gone.
Result<ScanReport> Index::rescan_dirs(const Drive& drive, const std::vector<std::string>& folders, bool recursive,
                                      const PassOptions& options, ScanControl& control) {
  if (options.background) (void)platform::enter_background();
  auto start = clock_->now();
  KV_TRY(auto done, catalog_dirs(drive, folders, recursive, control));
  auto& [id, report] = done;
  double secs = std::chrono::duration<double>(clock_->now() - start).count();
  if (!report.gone) KV_CHECK(enrich_pending(id, drive, options, control, report));
  scan::finish(control, report, start);
  // As in scan, secs means the time spent cataloguing, so the value set by finish is replaced.
  report.secs = secs;
  return report;
}

}  // namespace kv::index
