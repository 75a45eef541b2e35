#pragma once
// The media index database: connection set-up, the schema and its migrations, the
// named settings of the meta table, and a thin statement wrapper over SQLite.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::index::db {

// The schema version this program writes and understands.
inline constexpr int64_t kSchemaVersion = 2;

// The text of every failure that comes from a damaged database file (SQLite's own text
// is its cause).
inline constexpr const char* kDamagedText = "the search index is damaged";
// Whether `e`, or one of its causes, is such a failure.
bool is_damage(const Error& e);

// One open database connection. Closed when dropped.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : db_(handle) {}
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  // Runs one or more statements that return no rows of interest.
  Status exec(std::string_view sql);
  // The error of the latest failing call on this connection.
  Error error() const;
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Bind with 1-based indexes; `step` gives true while a row is
// ready and false once the statement is done.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept : st_(other.st_), db_(other.db_) { other.st_ = nullptr; }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  static Result<Stmt> prepare(Connection& conn, std::string_view sql);

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, uint64_t v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullopt_t);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, std::nullopt);
  }

  bool prepared() const { return st_ != nullptr; }
  Result<bool> step();
  // Steps until done (for statements whose rows are not needed).
  Status run();
  void reset();

  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int type(int col) const { return sqlite3_column_type(st_, col); }
  // The column's bytes, valid until the next step or reset.
  std::string_view blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }
  Stmt& bind_blob(int i, std::string_view v) {
    sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  sqlite3_stmt* handle() const { return st_; }
  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  double f64(int col) const { return sqlite3_column_double(st_, col); }
  std::string text(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  std::optional<std::string> opt_text(int col) const;

 private:
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A transaction on a connection: BEGIN when made; rolled back when dropped uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Opens and configures one connection of the index: read-write, created when missing,
// 30 s busy timeout, write-ahead log, and the index's pragmas. Registers the
// "trigram" tokenizer the schema needs when this SQLite lacks its options.
Result<Connection> open(const std::filesystem::path& path);

// Brings the schema to version 2, one transaction per step, then adds the search
// indexes and the per-drive totals (table "drive_totals") this version keeps beside it.
// A newer or a negative version is refused and the file left untouched.
Status migrate(Connection& conn);

Result<std::optional<std::string>> get_meta(Connection& conn, std::string_view key);
Status set_meta(Connection& conn, std::string_view key, std::string_view value);

// `text` with a backslash before every '%', '_' and '\', for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view text);

// Registers the index's FTS5 tokenizers on `conn`: its own "trigram" (SQLite's trigram
// tokenizer of 3.45 and later, token for token, on any SQLite) and "unicode61" (SQLite's
// own); both take the text in NFC. `open` calls it for every connection.
Status register_tokenizers(sqlite3* conn);
// One new file's row as the table-valued function scan_batch(?) gives it; the views
// point into the caller's own batch.
struct BatchFile {
  std::string_view parent, name, ext, kind;
  int64_t size = 0, mtime = 0, inode = 0;
  int probe_state = 0, preview_state = 0;
  std::string_view meta_words;
};
// Registers scan_batch on `conn`: `SELECT ... FROM scan_batch(?1)` reads the rows of the
// vector `bind_batch` bound to ?1 in their order, where they are, so a batch of new files
// goes into `files` by one statement without being copied into a table first. `open`
// calls it for every connection.
Status register_batch_table(sqlite3* conn);
// Binds `rows` to parameter `i`; they must outlive the statement's run.
Stmt& bind_batch(Stmt& st, int i, const std::vector<BatchFile>& rows);
// The connection's FTS5 extension interface; null without FTS5.
fts5_api* fts5_of(sqlite3* conn);

// What the full-text tables' tokens are made by, and the word prefixes the word index
// keeps, under the meta key "name_tokenizer"; a catalogue whose tables were made
// otherwise has them rebuilt.
inline constexpr std::string_view kTokenizerMark = "nfc trigram-sqlite-3.45 unicode61-sqlite 1 prefix 3 4";
inline constexpr std::string_view kTokenizerKey = "name_tokenizer";
// The secondary indexes of the files table (those no constraint needs). A first scan
// into an empty catalogue drops those no query names and makes them again once its rows
// are in: sorting a hundred thousand rows into an index at once costs a fraction of
// keeping each up to date row by row. `migrate` makes any that are missing, so a scan stopped in
// between leaves nothing missing at the next start. Neither opens a transaction.
Status drop_files_indexes(Connection& conn);
// Makes those missing, each with its planner statistics when the catalogue keeps some.
Status add_files_indexes(Connection& conn);

// Gathers the query planner's statistics of the files table again (ANALYZE) when none
// are kept or the table has since grown or shrunk by half or more: without them SQLite
// sorts every video to find the newest fifty. About a second per million files.
Status refresh_statistics(Connection& conn);

// Makes the word index afresh with the prefixes it keeps and rebuilds the full-text
// tables from their content when the mark stored differs from kTokenizerMark (or none
// is stored), then stores it; one transaction.
Status refresh_full_text(Connection& conn);

// One window of the trigram tokenizer: its text and the byte range of the input it covers.
struct TrigramWindow {
  std::string text;
  int start = 0;
  int end = 0;
  bool operator==(const TrigramWindow&) const = default;
};
// The windows the trigram tokenizer gives for `text`.
std::vector<TrigramWindow> trigram_windows(std::string_view text, bool case_sensitive, bool remove_diacritics);

}  // namespace kv::index::db
