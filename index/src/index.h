#pragma once
// The open media index: the index folder, the database with one writer and one
// reader connection (each under its own lock), the cached list of mounted drives and
// the in-memory caches shared by the indexer, the Library window and the catalogue.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "core/src/keep_aside.h"
#include "index/src/db.h"
#include "index/src/drive.h"
#include "index/src/embed.h"
#include "index/src/enrich/engines.h"
#include "index/src/renderer.h"
#include "index/src/scan_types.h"
#include "index/src/search/records.h"
#include "index/src/search/search.h"
#include "index/src/thumbs.h"

namespace kv::index {

// Folders asked to be looked at again wait at most this many per drive.
inline constexpr size_t kLookAgainFolders = 64;

// Where a file of the index is now.
struct Whereabouts {
  enum class State {
    Here,         // at its path on its mounted drive (`path`)
    DriveAway,    // its drive isn't plugged in
    Gone,         // moved or deleted: nothing is at its path on its plugged-in drive, or a
                  // pass has since found it gone and let it go (no `drive_key` then)
    Unreachable,  // something is there that can't be reached (no access, a link off the drive)
  } state = State::DriveAway;
  std::optional<std::filesystem::path> path;
  std::string drive_key;  // the index's own key of its drive
};

// Semantic search's in-memory table of stored vectors (index/src/search/vectors.h);
// the index keeps at most one.
class VectorCache;

// The held indexing lock: this process alone updates the drives' catalogue while it
// lives. Closing it (dropping) releases the lock.
class IndexLock {
 public:
  explicit IndexLock(int fd) : fd_(fd) {}
  IndexLock(IndexLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  IndexLock& operator=(IndexLock&& o) noexcept;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct DriveRow {
  int64_t id = 0;
  std::string key;
  std::string name;
  static DriveRow from_row(const db::Stmt& row);
};

inline constexpr const char* kDatabaseFile = "catalog.sqlite";
// Left in the index folder when the database was found damaged while in use; it names
// the file it was written for (its device and inode), so it never condemns a newer one.
inline constexpr const char* kDamageMarker = "catalog.sqlite.damage-found";
// A damaged database that another process owns (it holds the indexing lock) stays where
// it is: moving it would pull it from under that process's open connections.
inline constexpr const char* kDamagedInUseText =
    "the search index is damaged and another Kelvarun process is using it; it is set aside when that one "
    "starts again";
// A damaged database that a reader opens while no other process uses it: only the
// program (or an indexing run) sets it aside.
inline constexpr const char* kDamagedFoundText =
    "the search index is damaged; Kelvarun sets it aside and builds a new one when it starts";
inline constexpr const char* kIndexLostText =
    "The search index was damaged; a new one is being built from your drives";

// Who opens the index: its owner sets a damaged database aside and starts a new one; a
// reader (a search from outside the program) fails with the damage and moves nothing, so
// that it never answers from an empty index in place of the damaged one.
enum class Opening { Owner, Reader };

class Index : public std::enable_shared_from_this<Index> {
 public:
  // Opens "index" in the configuration folder with the external drives as its lister.
  static Result<std::shared_ptr<Index>> open_default(Opening opening = Opening::Owner);
  // Opens (creating when missing) the index folder `root`.
  static Result<std::shared_ptr<Index>> open(const std::filesystem::path& root, DriveLister lister,
                                             Clock& clock = system_clock(), Opening opening = Opening::Owner);

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The indexing lock: the lock, none when another process holds it, or an error.
  Result<std::optional<IndexLock>> lock_for_indexing();

  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(reader_mu_);
    if constexpr (std::is_void_v<decltype(f(reader_))>) {
      f(reader_);
    } else {
      return noting_damage(f(reader_));
    }
  }
  template <class F>
  auto write(F&& f) {
    std::lock_guard lock(writer_mu_);
    if constexpr (std::is_void_v<decltype(f(writer_))>) {
      f(writer_);
    } else {
      return noting_damage(f(writer_));
    }
  }

  // The damaged database this index was opened in place of, kept aside; none when the
  // one found was sound.
  const std::optional<kv::fs::SetAside>& set_aside() const { return set_aside_; }
  // Whether the database was found damaged since it was opened. The next open by the
  // holder of the indexing lock keeps it aside and starts a new one.
  bool damage_found() const { return damage_found_.load(std::memory_order_acquire); }
  // Reads every page of the database (SQLite's quick check) on a connection of its own,
  // so that searches go on meanwhile; what it finds counts as damage found in use.
  // Gives whether the database is sound.
  Result<bool> check_pages();

  const std::filesystem::path& root() const { return root_; }
  Clock& clock() const { return *clock_; }
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  void bump_generation() { generation_.fetch_add(1, std::memory_order_relaxed); }
  // Counts the finished changes to what a listing or a search shows: files and folders
  // catalogued, changed or removed, and a drive's details and thumbnails (or the rest of
  // its pass) written. Readers compare it with what they saw last; it never goes down.
  uint64_t shown_version() const { return shown_version_.load(std::memory_order_acquire); }
  void shown_changed() { shown_version_.fetch_add(1, std::memory_order_acq_rel); }

  // Drives (cached for up to 3 s of use).
  std::vector<Drive> mounted_drives();
  void refresh_drives();
  std::map<std::string, Drive> online_by_key();
  Result<std::map<int64_t, Drive>> online_ids(db::Connection& conn);
  Result<DriveRow> resolve_drive(db::Connection& conn, std::string_view text);

  // Scanning (the indexer thread only).
  Result<ScanReport> scan(const Drive& drive, const PassOptions& options, ScanControl& control);
  Result<std::pair<int64_t, ScanReport>> catalog_dirs(const Drive& drive, const std::vector<std::string>& folders,
                                                      bool recursive, ScanControl& control);
  Result<ScanReport> rescan_dirs(const Drive& drive, const std::vector<std::string>& folders, bool recursive,
                                 const PassOptions& options, ScanControl& control);
  Status walk_scope(int64_t drive_id, const Drive& drive, const std::string& scope, bool recursive,
                    const MountMarker& marker, ScanControl& control, ScanReport& report, uint64_t& seen);
  // Writes the pending operations in one transaction and empties the list.
  Status flush(int64_t drive_id, std::vector<WalkOp>& ops);
  // A bulk load's part in a batch: `drop` drops the files' secondary indexes first when
  // the catalogue holds no file yet (and says so in `dropped`); `remake` makes them again
  // once the batch is written. Both in the batch's own transaction.
  struct BulkLoad {
    bool drop = false;
    bool remake = false;
    bool* dropped = nullptr;
  };
  Status flush(int64_t drive_id, std::vector<WalkOp>& ops, BulkLoad bulk);
  // Runs the enrichment stages over the drive's pending files.
  Status enrich_pending(int64_t drive_id, const Drive& drive, const PassOptions& options, ScanControl& control,
                        ScanReport& report);

  // Whether a drive's mount point must be the root of a mount (true for volumes from
  // the drive list; tools that catalogue a plain folder as a drive turn it off).
  void set_require_mount_roots(bool on) { require_mount_roots_ = on; }
  // The drive's device at the start of a pass; none when its mount point is not
  // readable or no longer the root of a mount (of the expected volume).
  std::optional<MountMarker> mark_drive(const Drive& drive);

  // Search and browsing (index/src/search/). Drives are named by a drive key (name or
  // volume UUID, any case); paths are relative, "/"-separated.
  Result<SearchResults> search(const SearchOptions& options);
  // The record of a file; the caller holds the reader connection.
  Result<std::optional<FileRecord>> record(db::Connection& conn, int64_t file_id);
  Result<std::optional<FileRecord>> file_by_id(int64_t file_id);
  Result<std::optional<FileRecord>> file(std::string_view drive_key, std::string_view path);
  Result<std::vector<IndexedDrive>> drives();
  Result<std::vector<IndexedEntry>> list_dir(std::string_view drive_key, std::string_view path);
  Result<std::vector<TimedText>> texts(std::string_view drive_key, std::string_view path);
  Result<std::pair<std::optional<std::string>, std::vector<Segment>>> transcript(std::string_view drive_key,
                                                                                   std::string_view path);
  // Where the file lies now on its mounted drive; none when unplugged or not inside it.
  Result<std::optional<std::filesystem::path>> original(const FileRecord& record);
  // Whether the file is where the index has it, and if not, why.
  Result<Whereabouts> whereabouts(const FileRecord& record);
  Result<IndexStats> stats();
  // A JPEG of the file at most `size` pixels on its longer side, from the thumbnail
  // store or rendered on demand; none when there is no picture.
  Result<std::optional<Preview>> preview_jpeg(std::string_view drive_key, std::string_view path, uint32_t size);
  Result<std::optional<Preview>> frame_jpeg(std::string_view drive_key, std::string_view path, uint64_t t_ms,
                                            uint32_t size);
  std::optional<std::filesystem::path> thumb_file(int64_t file_id, bool preview_done);
  // The preview engine that renders pictures on demand (none: stored pictures only).
  void set_renderer(std::shared_ptr<PreviewRenderer> renderer);
  std::shared_ptr<PreviewRenderer> renderer() const;

  // Releases idle memory: the vector cache and renders unused for 120 s.
  void trim_memory();

  // Slots.
  std::mutex& renders_mutex() { return renders_mu_; }
  RenderCache& renders() { return renders_; }
  std::mutex& vectors_mutex() { return vectors_mu_; }
  std::shared_ptr<VectorCache>& vectors() { return vectors_; }
  // Installs (or with none removes) the embedder, then empties the vector cache so that
  // no vector of another model is compared with the new one's.
  void set_embedder(std::shared_ptr<Embedder> embedder);
  // A new reference to the installed embedder, taken under the read lock.
  std::shared_ptr<Embedder> embedder() const;
  // Why no embedder is installed although a model is: its load failed, with this error
  // text. Installing an embedder clears it.
  void set_model_failure(std::string why);
  std::optional<std::string> model_failure() const;

  // The analysis engines of the vision and speech stages (either may be missing).
  void set_engines(engines::Engines engines);
  engines::Engines engines() const;

  // Forgets the renders and removes the pictures of files that were removed or changed.
  void drop_pictures(int64_t drive_id, const std::vector<int64_t>& file_ids);

  // A folder found out of step with its drive (a file the index lists there is gone): the
  // indexer catalogues it again, as it would a change it was told of. At most
  // kLookAgainFolders wait per drive; more are left to the drive's next full scan.
  void look_again(const std::string& drive_key, const std::string& folder);
  // The folders that wait, by drive key; they no longer wait.
  std::map<std::string, std::set<std::string>> take_look_again();
  // Called after a folder was added to those that wait, on the thread that added it.
  void on_look_again(std::function<void()> listener);

 private:
  Index(std::filesystem::path root, DriveLister lister, Clock& clock, db::Connection writer,
        db::Connection reader);

  template <class R>
  R noting_damage(R&& r) {
    if constexpr (requires { r.ok(); r.error().kind(); }) {
      if (!r.ok() && db::is_damage(r.error())) note_damage();
    }
    return std::forward<R>(r);
  }
  void note_damage();

  std::optional<kv::fs::SetAside> set_aside_;
  // Set once the marker that makes the next start set the catalogue aside is written.
  std::atomic<bool> damage_found_{false};
  std::mutex damage_mu_;
  // The database file this index opened, as its damage marker names it.
  std::string file_id_;

  std::filesystem::path root_;
  DriveLister lister_;
  bool require_mount_roots_ = true;
  Clock* clock_;
  std::mutex writer_mu_;
  db::Connection writer_;
  std::mutex reader_mu_;
  db::Connection reader_;
  std::mutex look_mu_;
  std::map<std::string, std::set<std::string>> look_again_;
  std::function<void()> look_listener_;
  std::mutex mounted_mu_;
  std::optional<std::pair<Clock::TimePoint, std::vector<Drive>>> mounted_;
  mutable std::shared_mutex embedder_mu_;
  std::shared_ptr<Embedder> embedder_;
  std::optional<std::string> model_failure_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> shown_version_{0};
  std::mutex vectors_mu_;
  std::shared_ptr<VectorCache> vectors_;
  std::mutex renders_mu_;
  RenderCache renders_;
  mutable std::mutex engines_mu_;
  engines::Engines engines_;
  mutable std::mutex renderer_mu_;
  std::shared_ptr<PreviewRenderer> renderer_;
};

namespace drives {

// "uuid:{uuid}" when the volume has a UUID, else "name:{name}:{total bytes}".
std::string drive_key(const Drive& drive);
// Registers (or refreshes) the drive's row on the writer connection; gives its id.
Result<int64_t> register_drive(db::Connection& conn, const Drive& drive, uint64_t now_unix);
// A lister keeping, in order, the drives of `all` whose external flag is set.
DriveLister external_only(DriveLister all);
// The mounted external drives, listed afresh on every call.
DriveLister external_drives();

}  // namespace drives

}  // namespace kv::index
