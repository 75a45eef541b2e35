/*
 * Lets an SQL statement read a C++ vector of BatchFile as the table scan_batch(?), without first
 * copying the rows into SQLite. The module is registered on a connection before such a statement
 * is prepared. bind_batch then hands over the vector's address, best_index asks for it as an
 * argument, and filter takes it out for the cursor that next, eof and column walk. The vector
 * stays the caller's and must not change or go away while the statement reads it.
 */
#include <new>

#include "index/src/db.h"

namespace kv::index::db {

namespace {

// The pointer type `bind_batch` binds and the table accepts; any other pointer reads as
// no rows.
constexpr const char* kBatchType = "kv_batch_files";

// The order must match the column list declared in connect, since SQLite passes columns by number;
// the hidden rows column is number 10.
enum Column { kParent, kName, kExt, kKind, kSize, kMtime, kInode, kProbe, kPreview, kWords, kRows };

struct Cursor {
  // Must stay the first member: SQLite holds a pointer to it, which the callbacks cast back to
  // Cursor.
  sqlite3_vtab_cursor base{};
  const std::vector<BatchFile>* rows = nullptr;
  size_t at = 0;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db,
                                "CREATE TABLE x(parent, name, ext, kind, size, mtime, inode, probe_state, "
                                "preview_state, meta_words, rows HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* t = new (std::nothrow) sqlite3_vtab();
  if (!t) return SQLITE_NOMEM;
  *out = t;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* t) {
  delete t;
  return SQLITE_OK;
}

// Only a scan given its rows (scan_batch(?)) is planned; in their order, so an ORDER BY
// rowid costs nothing.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kRows || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // The argument depends on a table not yet read in this join order. Refusing the plan makes
    // SQLite try another order.
    if (!c.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    // Asks SQLite not to test the equality again: the rows column reads as null, so that test
    // would drop every row.
    info->aConstraintUsage[i].omit = 1;
    info->idxNum = 1;
    info->estimatedCost = 1;
    // A negative column is the rowid, which rises from 1 in vector order; a descending sort is
    // left to SQLite.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn < 0 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) Cursor();
  if (!c) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<Cursor*>(c);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* cur, int idx, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  c->rows = idx == 1 && argc == 1 ? static_cast<const std::vector<BatchFile>*>(sqlite3_value_pointer(argv[0], kBatchType))
                                  : nullptr;
  // A cursor can be filtered again, for instance inside a join, so each scan starts from the first
  // row.
  c->at = 0;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur) {
  reinterpret_cast<Cursor*>(cur)->at += 1;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  return !c->rows || c->at >= c->rows->size();
}

void text(sqlite3_context* ctx, std::string_view v) {
  // The rows outlive the statement reading them.
  sqlite3_result_text64(ctx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  // Needs no bounds check: SQLite asks eof after filter and after each next, and reads columns
  // only while it is false.
  const BatchFile& f = (*c->rows)[c->at];
  switch (col) {
    case kParent: text(ctx, f.parent); break;
    case kName: text(ctx, f.name); break;
    case kExt: text(ctx, f.ext); break;
    case kKind: text(ctx, f.kind); break;
    case kSize: sqlite3_result_int64(ctx, f.size); break;
    case kMtime: sqlite3_result_int64(ctx, f.mtime); break;
    case kInode: sqlite3_result_int64(ctx, f.inode); break;
    case kProbe: sqlite3_result_int(ctx, f.probe_state); break;
    case kPreview: sqlite3_result_int(ctx, f.preview_state); break;
    case kWords: text(ctx, f.meta_words); break;
    default: sqlite3_result_null(ctx); break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->at) + 1;
  return SQLITE_OK;
}

const sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = nullptr,  // eponymous only: no CREATE VIRTUAL TABLE of it
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = disconnect,
    .xOpen = open,
    .xClose = close,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
    .xUpdate = nullptr,
    .xBegin = nullptr,
    .xSync = nullptr,
    .xCommit = nullptr,
    .xRollback = nullptr,
    .xFindFunction = nullptr,
    .xRename = nullptr,
    .xSavepoint = nullptr,
    .xRelease = nullptr,
    .xRollbackTo = nullptr,
    .xShadowName = nullptr,
};

}  // namespace

Status register_batch_table(sqlite3* conn) {
  int rc = sqlite3_create_module_v2(conn, "scan_batch", &kModule, nullptr, nullptr);
  if (rc != SQLITE_OK) return Error(std::string("registering the scan batch table: ") + sqlite3_errstr(rc));
  return ok();
}

Stmt& bind_batch(Stmt& st, int i, const std::vector<BatchFile>& rows) {
  // The null destructor leaves the vector with the caller. Stmt::reset clears bindings, also at
  // the end of a successful run, so the rows must be bound again for each execution.
  sqlite3_bind_pointer(st.handle(), i, const_cast<std::vector<BatchFile>*>(&rows), kBatchType, nullptr);
  return st;
}

}  // namespace kv::index::db
