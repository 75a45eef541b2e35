#include "index/src/db.h"

#include <cstdlib>
#include <cstring>

namespace kv::index::db {

namespace {

constexpr const char* kScript1 = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE drives (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  volume_id TEXT,
  name TEXT NOT NULL,
  mount_point TEXT,
  file_system TEXT,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  scan_started INTEGER,
  scan_finished INTEGER
);
CREATE TABLE dirs (
  id INTEGER PRIMARY KEY,
  drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  mtime INTEGER,
  UNIQUE (drive_id, path)
);
CREATE INDEX dirs_parent ON dirs(drive_id, parent);
CREATE TABLE files (
  id INTEGER PRIMARY KEY,
  drive_id INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  inode INTEGER,
  first_seen INTEGER NOT NULL,
  probe_state INTEGER NOT NULL,
  probe_attempts INTEGER NOT NULL DEFAULT 0,
  preview_state INTEGER NOT NULL,
  preview_attempts INTEGER NOT NULL DEFAULT 0,
  embed_state INTEGER NOT NULL,
  embed_attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  thumb_width INTEGER,
  thumb_height INTEGER,
  format TEXT,
  width INTEGER,
  height INTEGER,
  duration REAL,
  frame_rate REAL,
  video_codec TEXT,
  audio_codec TEXT,
  captured_at INTEGER,
  camera TEXT,
  lens TEXT,
  iso INTEGER,
  gps_lat REAL,
  gps_lon REAL,
  metadata_json TEXT,
  meta_words TEXT NOT NULL DEFAULT '',
  tag_words TEXT NOT NULL DEFAULT '',
  UNIQUE (drive_id, parent, name)
);
CREATE INDEX files_kind ON files(kind, mtime);
CREATE INDEX files_taken ON files(coalesce(captured_at, mtime));
CREATE INDEX files_ext ON files(ext);
CREATE TABLE embeddings (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  vector BLOB NOT NULL
);
CREATE INDEX embeddings_model ON embeddings(model_id);
CREATE TABLE tags (
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  score REAL NOT NULL,
  source TEXT NOT NULL,
  PRIMARY KEY (file_id, tag)
) WITHOUT ROWID;
CREATE INDEX tags_tag ON tags(tag);
CREATE VIRTUAL TABLE fts USING fts5(
  name, parent, meta_words, tag_words,
  content = 'files', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE VIRTUAL TABLE fts_name USING fts5(
  name,
  content = 'files', content_rowid = 'id',
  tokenize = 'trigram remove_diacritics 1'
);
CREATE TRIGGER files_added AFTER INSERT ON files BEGIN
  INSERT INTO fts (rowid, name, parent, meta_words, tag_words)
    VALUES (new.id, new.name, new.parent, new.meta_words, new.tag_words);
  INSERT INTO fts_name (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER files_removed AFTER DELETE ON files BEGIN
  INSERT INTO fts (fts, rowid, name, parent, meta_words, tag_words)
    VALUES ('delete', old.id, old.name, old.parent, old.meta_words, old.tag_words);
  INSERT INTO fts_name (fts_name, rowid, name) VALUES ('delete', old.id, old.name);
END;
CREATE TRIGGER files_words AFTER UPDATE OF meta_words, tag_words ON files BEGIN
  INSERT INTO fts (fts, rowid, name, parent, meta_words, tag_words)
    VALUES ('delete', old.id, old.name, old.parent, old.meta_words, old.tag_words);
  INSERT INTO fts (rowid, name, parent, meta_words, tag_words)
    VALUES (new.id, new.name, new.parent, new.meta_words, new.tag_words);
END;
)sql";

constexpr const char* kScript2 = R"sql(
ALTER TABLE files ADD COLUMN frames_state INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN frames_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN vision_state INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN vision_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN speech_state INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN speech_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN speech_language TEXT;
CREATE TABLE frames (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  t_ms INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  UNIQUE (file_id, t_ms)
);
CREATE TABLE frame_embeddings (
  frame_id INTEGER PRIMARY KEY REFERENCES frames(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  vector BLOB NOT NULL
);
CREATE INDEX frame_embeddings_model ON frame_embeddings(model_id);
CREATE TABLE texts (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  t_ms INTEGER,
  end_ms INTEGER,
  text TEXT NOT NULL
);
CREATE INDEX texts_file ON texts(file_id, source, t_ms);
CREATE VIRTUAL TABLE fts_text USING fts5(
  text,
  content = 'texts', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER texts_added AFTER INSERT ON texts BEGIN
  INSERT INTO fts_text (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER texts_removed AFTER DELETE ON texts BEGIN
  INSERT INTO fts_text (fts_text, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER texts_changed AFTER UPDATE OF text ON texts BEGIN
  INSERT INTO fts_text (fts_text, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO fts_text (rowid, text) VALUES (new.id, new.text);
END;
)sql";

Error damaged(Error sqlite) {
  return Error(sqlite.message(), ErrorKind::InvalidData).context(kDamagedText);
}

// A database file that isn't one, or whose pages no longer fit together.
bool is_damage_code(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error e(msg ? msg : sqlite3_errstr(rc));
  if (is_damage_code(rc) || (db && is_damage_code(sqlite3_extended_errcode(db)))) return damaged(std::move(e));
  return e;
}

}  // namespace

bool is_damage(const Error& e) {
  for (const Error* c = &e; c; c = c->cause())
    if (c->kind() == ErrorKind::InvalidData && c->message() == kDamagedText) return true;
  return false;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e(err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    if (is_damage_code(rc)) return damaged(std::move(e));
    return e;
  }
  return ok();
}

Error Connection::error() const { return sqlite_error(db_, SQLITE_ERROR); }

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_) sqlite3_finalize(st_);
    st_ = other.st_;
    db_ = other.db_;
    other.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<Stmt> Stmt::prepare(Connection& conn, std::string_view sql) {
  Stmt s;
  s.db_ = conn.get();
  int rc = sqlite3_prepare_v3(conn.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &s.st_, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(conn.get(), rc);
  return s;
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(st_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int i, std::nullopt_t) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(db_, rc);
  sqlite3_reset(st_);
  return e;
}

Status Stmt::run() {
  for (;;) {
    KV_TRY(bool row, step());
    if (!row) break;
  }
  reset();
  return ok();
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

Result<Transaction> Transaction::begin(Connection& conn) {
  KV_CHECK(conn.exec("BEGIN"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ && !sqlite3_get_autocommit(conn_->get())) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Connection* c = conn_;
  conn_ = nullptr;
  Status s = c->exec("COMMIT");
  if (!s.ok() && !sqlite3_get_autocommit(c->get())) (void)c->exec("ROLLBACK");
  return s;
}

Result<Connection> open(const std::filesystem::path& path) {
  // Memory statistics cost a global mutex on every allocation and nothing reads them.
  // This only takes effect before SQLite's first use in the process; later it is refused,
  // harmlessly.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return Error("the index path holds a NUL byte", ErrorKind::InvalidInput);
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Connection conn(handle);
  if (rc != SQLITE_OK) return sqlite_error(handle, rc);
  rc = sqlite3_busy_timeout(handle, 30000);
  if (rc != SQLITE_OK) return sqlite_error(handle, rc);
  KV_CHECK(register_tokenizers(handle));
  KV_CHECK(register_batch_table(handle));

  KV_TRY(Stmt wal, Stmt::prepare(conn, "PRAGMA journal_mode = WAL"));
  KV_TRY(bool row, wal.step());
  std::string mode = row ? wal.text(0) : std::string();
  wal = Stmt();
  if (strcasecmp(mode.c_str(), "wal") != 0)
    return Error("couldn't switch the index to WAL mode (got " + mode + ")");
  KV_CHECK(conn.exec("PRAGMA synchronous = NORMAL;"
                     "PRAGMA foreign_keys = ON;"
                     "PRAGMA temp_store = MEMORY;"
                     "PRAGMA cache_size = -32000;"
                     // Searches read tens of thousands of rows in no order: mapped, the
                     // pages the kernel caches are read without a call each.
                     "PRAGMA mmap_size = 1073741824;"
                     "PRAGMA journal_size_limit = 67108864;"
                     // A scan writes tens of megabytes; checkpointing every 4 MB of log
                     // costs a sync each time. Committed batches stay durable either way.
                     "PRAGMA wal_autocheckpoint = 8192;"));
  return conn;
}

namespace {

Status run_script(Connection& conn, const char* script, int64_t version) {
  KV_TRY(auto tx, Transaction::begin(conn));
  KV_CHECK(conn.exec(script));
  KV_CHECK(conn.exec("PRAGMA user_version = " + std::to_string(version)));
  return tx.commit();
}

// Each drive's file count, bytes and finished previews, kept by triggers in the same
// transactions as the files: counting them afresh reads every file row (seconds at a
// million files, under the reader lock). Rows and triggers beside the schema, so any
// version writing the files keeps them right.
constexpr const char* kDriveTotals = R"sql(
CREATE TABLE drive_totals (
  drive_id INTEGER PRIMARY KEY REFERENCES drives(id) ON DELETE CASCADE,
  files INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  thumbnails INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER drive_totals_drive AFTER INSERT ON drives BEGIN
  DELETE FROM drive_totals WHERE drive_id = new.id;
  INSERT INTO drive_totals (drive_id) VALUES (new.id);
END;
CREATE TRIGGER drive_totals_added AFTER INSERT ON files BEGIN
  UPDATE drive_totals SET files = files + 1, bytes = bytes + new.size,
    thumbnails = thumbnails + (new.preview_state = 1) WHERE drive_id = new.drive_id;
END;
CREATE TRIGGER drive_totals_removed AFTER DELETE ON files BEGIN
  UPDATE drive_totals SET files = files - 1, bytes = bytes - old.size,
    thumbnails = thumbnails - (old.preview_state = 1) WHERE drive_id = old.drive_id;
END;
CREATE TRIGGER drive_totals_changed AFTER UPDATE OF drive_id, size, preview_state ON files BEGIN
  UPDATE drive_totals SET files = files - 1, bytes = bytes - old.size,
    thumbnails = thumbnails - (old.preview_state = 1) WHERE drive_id = old.drive_id;
  UPDATE drive_totals SET files = files + 1, bytes = bytes + new.size,
    thumbnails = thumbnails + (new.preview_state = 1) WHERE drive_id = new.drive_id;
END;
INSERT INTO drive_totals (drive_id) SELECT id FROM drives;
UPDATE drive_totals SET files = t.files, bytes = t.bytes, thumbnails = t.thumbnails
  FROM (SELECT drive_id, count(*) AS files, sum(size) AS bytes, sum(preview_state = 1) AS thumbnails
        FROM files NOT INDEXED GROUP BY drive_id) AS t
  WHERE drive_totals.drive_id = t.drive_id;
)sql";

Result<bool> has_object(Connection& conn, std::string_view name) {
  KV_TRY(Stmt st, Stmt::prepare(conn, "SELECT count(*) FROM sqlite_schema WHERE name = ?"));
  st.bind(1, name);
  KV_TRY(bool row, st.step());
  return row && st.i64(0) > 0;
}

Result<bool> has_drive_totals(Connection& conn) { return has_object(conn, "drive_totals"); }

// Makes an index of the files a catalogue made earlier lacks. When the catalogue has
// planner statistics already, the new index gets its own at once: without them the
// planner would take it for far more selective than it is.
Status add_files_index(Connection& conn, const std::string& name, std::string_view columns) {
  KV_TRY(bool present, has_object(conn, name));
  if (present) return ok();
  KV_CHECK(conn.exec("CREATE INDEX IF NOT EXISTS " + name + " ON files(" + std::string(columns) + ")"));
  KV_TRY(bool statistics, has_object(conn, "sqlite_stat1"));
  return statistics ? conn.exec("ANALYZE " + name) : ok();
}

// The secondary indexes of the files table, which searches and listings read and no
// constraint needs. Those after the first three leave the schema as older versions read
// and write it.
struct FilesIndex {
  const char* name;
  const char* columns;
  // Whether a bulk load may drop it: the date lists name files_taken in their queries
  // (INDEXED BY), which fail without it.
  bool droppable;
};
constexpr FilesIndex kFilesIndexes[] = {
    {"files_kind", "kind, mtime", true},
    {"files_taken", "coalesce(captured_at, mtime)", false},
    {"files_ext", "ext", true},
    // Kind filters ordered by date (is:video, newest first) read this in order and stop
    // at the page's end.
    {"files_kind_taken", "kind, coalesce(captured_at, mtime)", true},
    // The same for extension filters (ext:mov).
    {"files_ext_taken", "ext, coalesce(captured_at, mtime)", true},
    // Kind filters ordered by size (is:video sort:biggest) read this in order.
    {"files_kind_size", "kind, size", true},
};

// Makes the drive totals, counted from the files once, when the index has none yet. The
// write lock is taken before looking again, so two programs opening one index at once
// don't both make them.
Status add_drive_totals(Connection& conn) {
  KV_TRY(bool present, has_drive_totals(conn));
  if (present) return ok();
  KV_CHECK(conn.exec("BEGIN IMMEDIATE"));
  Status done = [&]() -> Status {
    KV_TRY(bool made, has_drive_totals(conn));
    if (!made) KV_CHECK(conn.exec(kDriveTotals));
    return conn.exec("COMMIT");
  }();
  if (!done.ok() && !sqlite3_get_autocommit(conn.get())) (void)conn.exec("ROLLBACK");
  return done;
}

}  // namespace

Status add_files_indexes(Connection& conn) {
  for (const auto& i : kFilesIndexes) KV_CHECK(add_files_index(conn, i.name, i.columns));
  return ok();
}

Status drop_files_indexes(Connection& conn) {
  for (const auto& i : kFilesIndexes) {
    if (i.droppable) KV_CHECK(conn.exec(std::string("DROP INDEX IF EXISTS ") + i.name));
  }
  return ok();
}

Status migrate(Connection& conn) {
  KV_TRY(Stmt st, Stmt::prepare(conn, "PRAGMA user_version"));
  KV_TRY(bool row, st.step());
  int64_t version = row ? st.i64(0) : 0;
  st = Stmt();
  if (version < 0)
    return Error("the media index has an unknown schema version (" + std::to_string(version) + ")");
  if (version > kSchemaVersion) {
    return Error("the media index was made by a newer Kelvarun (schema " + std::to_string(version) +
                 ", this one knows " + std::to_string(kSchemaVersion) + ")");
  }
  if (version == 0) {
    KV_CHECK(run_script(conn, kScript1, 1));
    version = 1;
  }
  if (version == 1) KV_CHECK(run_script(conn, kScript2, 2));
  // Also brings back the indexes a first scan dropped for its bulk load when it was
  // stopped before making them again.
  KV_CHECK(add_files_indexes(conn));
  return add_drive_totals(conn);
}

Result<std::optional<std::string>> get_meta(Connection& conn, std::string_view key) {
  KV_TRY(Stmt st, Stmt::prepare(conn, "SELECT value FROM meta WHERE key = ?"));
  st.bind(1, key);
  KV_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

Status set_meta(Connection& conn, std::string_view key, std::string_view value) {
  KV_TRY(Stmt st, Stmt::prepare(conn,
                                "INSERT INTO meta (key, value) VALUES (?1, ?2) "
                                "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  st.bind(1, key).bind(2, value);
  return st.run();
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Status refresh_statistics(Connection& conn) {
  KV_TRY(Stmt kept, Stmt::prepare(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'"));
  KV_TRY(bool row, kept.step());
  int64_t counted = -1;
  if (row && kept.i64(0) > 0) {
    KV_TRY(Stmt st, Stmt::prepare(conn, "SELECT stat FROM sqlite_stat1 WHERE tbl = 'files' AND idx = 'files_taken'"));
    KV_TRY(bool found, st.step());
    if (found) counted = std::strtoll(st.text(0).c_str(), nullptr, 10);
  }
  KV_TRY(Stmt now, Stmt::prepare(conn, "SELECT count(*) FROM files"));
  KV_TRY(bool counted_row, now.step());
  const int64_t files = counted_row ? now.i64(0) : 0;
  if (counted >= 0 && files <= counted * 3 / 2 && files >= counted / 2) return ok();
  return conn.exec("ANALYZE files");
}

// The word index, made afresh. Besides every word it keeps each word's first three and
// first four letters as tokens of their own: a short prefix such as "dsc0" begins
// thousands of words in a catalogue of camera-numbered files, and without them each
// search of it merges thousands of word lists. The word index grows to about two and a
// half times its size (a catalogue of a million files by a seventh). Older versions read
// and write the table as before.
constexpr const char* kWordIndex = R"sql(
DROP TABLE fts;
CREATE VIRTUAL TABLE fts USING fts5(
  name, parent, meta_words, tag_words,
  content = 'files', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '3 4'
);
)sql";

Status refresh_full_text(Connection& conn) {
  KV_TRY(auto mark, get_meta(conn, kTokenizerKey));
  if (mark == std::optional<std::string>(kTokenizerMark)) return ok();
  KV_CHECK(conn.exec("BEGIN"));
  Status done = [&]() -> Status {
    KV_CHECK(conn.exec(kWordIndex));
    KV_CHECK(conn.exec("INSERT INTO fts (fts) VALUES ('rebuild');"
                       "INSERT INTO fts_name (fts_name) VALUES ('rebuild');"
                       "INSERT INTO fts_text (fts_text) VALUES ('rebuild');"));
    KV_CHECK(set_meta(conn, kTokenizerKey, kTokenizerMark));
    return conn.exec("COMMIT");
  }();
  if (!done.ok()) (void)conn.exec("ROLLBACK");
  return done;
}

}  // namespace kv::index::db
