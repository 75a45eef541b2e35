#include "index/src/index.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/src/fs.h"
#include "core/src/settings.h"
#include "platform/src/drives/linux_volumes.h"
#include "core/src/unicode.h"
#include "index/src/search/rank.h"
#include "index/src/search/vectors.h"

namespace kv::index {

namespace fs = std::filesystem;

IndexLock& IndexLock::operator=(IndexLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

IndexLock::~IndexLock() {
  if (fd_ >= 0) ::close(fd_);
}

DriveRow DriveRow::from_row(const db::Stmt& row) { return DriveRow{row.i64(0), row.text(1), row.text(2)}; }

namespace {

// The index holds positions, texts and pictures of private files: its folders are the
// owner's alone, whatever an older version or the umask left.
Status make_private_dir(const fs::path& dir) {
  KV_CHECK(kv::fs::create_dirs(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return Error::from_errno(errno, "creating " + dir.string());
  return ok();
}

// SQLite gives its -wal and -shm files the database file's permissions.
Status make_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::from_errno(errno, "opening " + file.string());
  int rc = ::fchmod(fd, 0600);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Error::from_errno(e, "opening " + file.string());
  return ok();
}

// Opens the writer (migrating the schema) and the reader.
Result<std::pair<db::Connection, db::Connection>> open_database(const fs::path& db_path) {
  KV_CHECK(make_private_file(db_path));
  // Journal files an older version left readable by others.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path.string() + suffix;
    if (::access(side.c_str(), F_OK) == 0) (void)::chmod(side.c_str(), 0600);
  }
  KV_TRY(db::Connection writer, db::open(db_path));
  KV_CHECK(db::migrate(writer));
  // Full-text tables made by another tokenizer (an older version's) are rebuilt once, so
  // the tokens stored are always the ones this version makes and removes.
  KV_CHECK(db::refresh_full_text(writer));
  KV_TRY(db::Connection reader, db::open(db_path));
  KV_CHECK(search::install_rank(writer));
  KV_CHECK(search::install_rank(reader));
  return std::make_pair(std::move(writer), std::move(reader));
}

// The indexing lock of the index folder `root`: none when another holder has it.
Result<std::optional<IndexLock>> lock_folder(const fs::path& root) {
  KV_CHECK(make_private_dir(root));
  fs::path path = root / "indexing.lock";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno, "opening " + path.string());
  IndexLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<IndexLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<IndexLock>();
  return Error::from_errno(errno);
}

// Which file is at `path`: its device and inode, empty when it can't be read.
std::string file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Whether the damage marker, when there is one, names the database file now at `db_path`;
// a marker of an older version names none and counts for whatever file is there.
enum class Marker { none, this_file, another_file };
Marker read_marker(const fs::path& marker, const fs::path& db_path) {
  auto named = kv::fs::read_file(marker);
  if (!named) return Marker::none;
  return named->empty() || *named == file_id(db_path) ? Marker::this_file : Marker::another_file;
}

}  // namespace

Index::Index(fs::path root, DriveLister lister, Clock& clock, db::Connection writer, db::Connection reader)
    : root_(std::move(root)),
      lister_(std::move(lister)),
      clock_(&clock),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      renders_(clock) {}

Result<std::shared_ptr<Index>> Index::open_default(Opening opening) {
  auto dir = settings::config_dir();
  if (!dir) return Error("no config folder for this user");
  return open(*dir / "index", drives::external_drives(), system_clock(), opening);
}

Result<std::shared_ptr<Index>> Index::open(const fs::path& root, DriveLister lister, Clock& clock, Opening opening) {
  // A search of a million files allocates and frees blocks of megabytes (ranked matches,
  // id lists, maps). By default glibc gives such blocks back to the kernel when freed,
  // and the next search pays a page fault for every 4 KiB it touches again: a few
  // thousand per search, most of a search's time on a virtual machine. Freed memory is
  // kept for reuse instead, up to 128 MiB, and blocks up to 32 MiB come from the heap.
  static const bool kept = [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return true;
  }();
  (void)kept;
  Status made = make_private_dir(root);
  if (made.ok()) made = make_private_dir(root / "thumbs");
  if (!made.ok()) return made.error().context("creating " + root.string());
  fs::path db_path = root / kDatabaseFile;
  auto opened = open_database(db_path);
  // A damaged database (found now, or while the last run used it) is kept aside, and a
  // new one is built from the drives plugged in; the thumbnails, stored by file id, go
  // with it, since the new one numbers its files afresh.
  std::optional<kv::fs::SetAside> set_aside;
  const fs::path marker = root / kDamageMarker;
  const Marker marked = read_marker(marker, db_path);
  if (marked == Marker::this_file || (!opened && db::is_damage(opened.error()))) {
    // Only the database's owner, the holder of the indexing lock, moves it; it keeps the
    // lock until the new one is made.
    KV_TRY(std::optional<IndexLock> owner, lock_folder(root));
    if (!owner) {
      if (opened) return Error(kDamagedInUseText, ErrorKind::InvalidData);
      return opened.error().context(kDamagedInUseText);
    }
    if (opening == Opening::Reader) {
      if (opened) return Error(kDamagedFoundText, ErrorKind::InvalidData);
      return opened.error();
    }
    opened = Error("closed");  // the connections let go of the file before it moves
    KV_TRY(fs::path aside, kv::fs::keep_aside(db_path));
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = db_path.string() + suffix;
      if (::rename(side.c_str(), (aside.string() + suffix).c_str()) != 0 && errno != ENOENT)
        return Error::from_errno(errno, "keeping " + side.string() + " aside");
    }
    std::error_code ec;
    fs::remove_all(root / "thumbs", ec);
    KV_CHECK(make_private_dir(root / "thumbs"));
    ::unlink(marker.c_str());
    set_aside = kv::fs::SetAside{kIndexLostText, aside};
    opened = open_database(db_path);
  } else if (marked == Marker::another_file) {
    // Written for a database that has since been set aside: its owner lets it go.
    auto owner = lock_folder(root);
    if (owner.ok() && owner->has_value()) ::unlink(marker.c_str());
  }
  if (!opened) return opened.error();
  auto index = std::shared_ptr<Index>(
      new Index(root, std::move(lister), clock, std::move(opened->first), std::move(opened->second)));
  index->set_aside_ = std::move(set_aside);
  index->file_id_ = file_id(db_path);
  return index;
}

void Index::note_damage() {
  // Whoever sees the damage as found also finds its marker in place.
  std::lock_guard lock(damage_mu_);
  if (damage_found_.load(std::memory_order_relaxed)) return;
  kv::fs::WriteOptions options;
  options.mode = 0600;
  (void)kv::fs::write_atomic(root_ / kDamageMarker, file_id_, options);
  damage_found_.store(true, std::memory_order_release);
}

Result<bool> Index::check_pages() {
  auto checked = [&]() -> Result<bool> {
    KV_TRY(db::Connection conn, db::open(root_ / kDatabaseFile));
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "PRAGMA quick_check"));
    bool sound = true;
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      sound = sound && st.text(0) == "ok";
    }
    return sound;
  }();
  // The check reports most damage in its rows; damage it trips over is an error of its own.
  if (!checked.ok() && !db::is_damage(checked.error())) return checked;
  if (!checked.ok() || !*checked) {
    note_damage();
    return false;
  }
  return true;
}

Result<std::optional<IndexLock>> Index::lock_for_indexing() { return lock_folder(root_); }

std::vector<Drive> Index::mounted_drives() {
  std::lock_guard lock(mounted_mu_);
  auto now = clock_->now();
  if (mounted_ && std::chrono::duration_cast<std::chrono::seconds>(now - mounted_->first).count() <= 2)
    return mounted_->second;
  std::vector<Drive> list = lister_ ? lister_() : std::vector<Drive>();
  mounted_ = std::make_pair(now, list);
  return list;
}

void Index::refresh_drives() {
  std::lock_guard lock(mounted_mu_);
  mounted_.reset();
}

std::map<std::string, Drive> Index::online_by_key() {
  std::map<std::string, Drive> out;
  for (auto& d : mounted_drives()) out.emplace(drives::drive_key(d), d);
  return out;
}

Result<std::map<int64_t, Drive>> Index::online_ids(db::Connection& conn) {
  auto online = online_by_key();
  std::map<int64_t, Drive> out;
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT id, key FROM drives"));
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    auto it = online.find(st.text(1));
    if (it != online.end()) out.emplace(st.i64(0), it->second);
  }
  return out;
}

Result<DriveRow> Index::resolve_drive(db::Connection& conn, std::string_view text) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT id, key, name FROM drives WHERE name = ?1 COLLATE NOCASE "
                                        "OR volume_id = ?1 COLLATE NOCASE OR key = ?1 ORDER BY key = ?1 DESC, "
                                        "last_seen DESC"));
  st.bind(1, text);
  std::vector<DriveRow> rows;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    rows.push_back(DriveRow::from_row(st));
  }
  if (rows.empty()) return Error("no indexed drive called " + std::string(text), ErrorKind::NotFound);
  // The index's own key names one drive exactly, even when another has the same name.
  if (rows.front().key == text) return rows.front();
  auto online = online_by_key();
  for (auto& r : rows) {
    if (online.count(r.key)) return r;
  }
  return rows.front();
}

void Index::set_embedder(std::shared_ptr<Embedder> embedder) {
  std::shared_ptr<Embedder> old;
  {
    std::unique_lock lock(embedder_mu_);
    old = std::exchange(embedder_, std::move(embedder));
    if (embedder_) model_failure_.reset();
  }
  std::shared_ptr<VectorCache> dropped;
  {
    std::lock_guard lock(vectors_mu_);
    dropped = std::move(vectors_);
  }
  // Both are let go outside the locks.
}

std::shared_ptr<Embedder> Index::embedder() const {
  std::shared_lock lock(embedder_mu_);
  return embedder_;
}

void Index::set_model_failure(std::string why) {
  std::unique_lock lock(embedder_mu_);
  model_failure_ = std::move(why);
}

std::optional<std::string> Index::model_failure() const {
  std::shared_lock lock(embedder_mu_);
  return model_failure_;
}

void Index::set_engines(engines::Engines engines) {
  std::lock_guard lock(engines_mu_);
  engines_ = std::move(engines);
}

engines::Engines Index::engines() const {
  std::lock_guard lock(engines_mu_);
  return engines_;
}

void Index::trim_memory() {
  std::shared_ptr<VectorCache> dropped;
  {
    std::lock_guard lock(vectors_mu_);
    if (vectors_ &&
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - vectors_->last_used()).count() > 119)
      dropped = std::move(vectors_);
  }
  std::lock_guard lock(renders_mu_);
  renders_.trim(std::chrono::seconds(120));
}

void Index::drop_pictures(int64_t drive_id, const std::vector<int64_t>& file_ids) {
  std::lock_guard lock(renders_mu_);
  for (int64_t id : file_ids) {
    renders_.forget(id);
    thumbs::remove_thumb(thumbs::thumb_path(root_, drive_id, id));
  }
}

void Index::look_again(const std::string& drive_key, const std::string& folder) {
  std::function<void()> listener;
  {
    std::lock_guard lock(look_mu_);
    auto& waiting = look_again_[drive_key];
    if (waiting.size() >= kLookAgainFolders && !waiting.count(folder)) return;
    waiting.insert(folder);
    listener = look_listener_;
  }
  if (listener) listener();
}

std::map<std::string, std::set<std::string>> Index::take_look_again() {
  std::lock_guard lock(look_mu_);
  return std::exchange(look_again_, {});
}

void Index::on_look_again(std::function<void()> listener) {
  std::lock_guard lock(look_mu_);
  look_listener_ = std::move(listener);
}

namespace drives {

std::string drive_key(const Drive& drive) {
  if (drive.volume_id) return "uuid:" + *drive.volume_id;
  return "name:" + drive.name + ":" + std::to_string(drive.total_bytes);
}

Result<int64_t> register_drive(db::Connection& conn, const Drive& drive, uint64_t now_unix) {
  if (drive.volume_id) {
    // FAT, exFAT and NTFS volumes were once kept under their name and size; the first
    // one seen with its id takes such a row over, so its catalogue isn't made twice.
    Drive by_name = drive;
    by_name.volume_id.reset();
    KV_TRY(db::Stmt find, db::Stmt::prepare(conn,
                                            "SELECT id FROM drives WHERE key = ?2 AND volume_id IS NULL "
                                            "AND file_system IS ?3 AND NOT EXISTS (SELECT 1 FROM drives WHERE key = ?1)"));
    find.bind(1, drive_key(drive)).bind(2, drive_key(by_name)).bind(3, drive.file_system);
    KV_TRY(bool found, find.step());
    if (found) {
      KV_TRY(db::Stmt adopt, db::Stmt::prepare(conn, "UPDATE drives SET key = ?1, volume_id = ?2 WHERE id = ?3"));
      adopt.bind(1, drive_key(drive)).bind(2, drive.volume_id).bind(3, find.i64(0));
      KV_CHECK(adopt.run());
    }
  }
  KV_TRY(db::Stmt st,
         db::Stmt::prepare(conn,
                           "INSERT INTO drives (key, volume_id, name, mount_point, file_system, total_bytes, "
                           "first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
                           "ON CONFLICT (key) DO UPDATE SET name = excluded.name, "
                           "mount_point = excluded.mount_point, file_system = excluded.file_system, "
                           "total_bytes = excluded.total_bytes, last_seen = excluded.last_seen RETURNING id"));
  st.bind(1, drive_key(drive))
      .bind(2, drive.volume_id)
      .bind(3, drive.name)
      .bind(4, unicode::from_utf8_lossy(drive.mount_point.native()))
      .bind(5, drive.file_system)
      .bind(6, static_cast<int64_t>(drive.total_bytes))
      .bind(7, static_cast<int64_t>(now_unix));
  KV_TRY(bool row, st.step());
  if (!row) return Error("registering the drive gave no id");
  int64_t id = st.i64(0);
  st.reset();
  return id;
}

DriveLister external_only(DriveLister all) {
  return [all = std::move(all)] {
    std::vector<Drive> out;
    if (!all) return out;
    for (auto& d : all()) {
      if (d.external) out.push_back(d);
    }
    return out;
  };
}

DriveLister external_drives() {
  return external_only([] { return kv::drives::list_drives(); });
}

}  // namespace drives

}  // namespace kv::index
