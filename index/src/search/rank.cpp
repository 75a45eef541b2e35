#include "index/src/search/rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kv::index::search {

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

using Counts = std::vector<uint32_t>;

// The token counts of the rows of fts by rowid (kUnknown: no such row), and the full-text
// index's state when they were read. One per connection.
struct DocSizes {
  sqlite3* db = nullptr;
  std::string state;
  std::shared_ptr<const Counts> counts;
};

// What one statement's ranking computes once, at its first row.
struct Query {
  std::vector<double> idf;
  std::vector<double> freq;
  double avgdl = 0;
  std::shared_ptr<const Counts> counts;  // null: each row's count comes from FTS5
};

// The structure and averages records of fts's index: every change to its rows rewrites
// both when it commits.
bool read_state(sqlite3* db, std::string& out) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT block FROM fts_data WHERE id IN (1, 10) ORDER BY id", -1, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  out.clear();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
    int n = sqlite3_column_bytes(st, 0);
    out += std::to_string(n) + ':';
    if (p) out.append(p, static_cast<size_t>(n));
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// SQLite's variable-length integer, as fts_docsize stores each column's count.
bool get_varint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    if (p == end) return false;
    unsigned char b = *p++;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  if (p == end) return false;
  v = (v << 8) | *p++;
  return true;
}

// Every row's token count (the sum of its columns'), or null when the rowids spread too
// far for an array.
std::shared_ptr<const Counts> read_counts(sqlite3* db, int64_t rows) {
  sqlite3_stmt* st = nullptr;
  std::shared_ptr<Counts> out;
  if (sqlite3_prepare_v2(db, "SELECT max(id) FROM fts_docsize", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    int64_t top = sqlite3_column_int64(st, 0);
    if (top >= 0 && top <= 4 * rows + 65536) out = std::make_shared<Counts>(static_cast<size_t>(top) + 1, kUnknown);
  }
  sqlite3_finalize(st);
  if (!out) return nullptr;
  st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, sz FROM fts_docsize", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int64_t id = sqlite3_column_int64(st, 0);
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    if (!p || id < 0 || static_cast<uint64_t>(id) >= out->size()) continue;
    const unsigned char* end = p + sqlite3_column_bytes(st, 1);
    uint64_t sum = 0, v = 0;
    while (p < end && get_varint(p, end, v)) sum += v;
    // FTS5 keeps each column's count as a 32-bit int: larger sums are left to it.
    if (sum < INT32_MAX) (*out)[static_cast<size_t>(id)] = static_cast<uint32_t>(sum);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return nullptr;
  return out;
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<int64_t*>(n);
  return SQLITE_OK;
}

// The per-query figures bm25 uses (average row size, each phrase's IDF), then the counts
// kept for this connection when they are current, read afresh when a search reaches
// enough rows to repay reading them all.
int prepare(const Fts5ExtensionApi* api, Fts5Context* fts, DocSizes& sizes, Query& q) {
  int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  q.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  q.freq.assign(static_cast<size_t>(phrases), 0.0);
  int64_t hits = 0;
  for (int i = 0; i < phrases; ++i) {
    int64_t n = 0;
    rc = api->xQueryPhrase(fts, i, &n, count_row);
    if (rc != SQLITE_OK) return rc;
    hits += n;
    double idf = std::log((static_cast<double>(rows - n) + 0.5) / (static_cast<double>(n) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    q.idf.push_back(idf);
  }
  // Inside an explicit transaction the connection may see its own uncommitted rows,
  // which the records don't show yet.
  if (!sqlite3_get_autocommit(sizes.db)) return SQLITE_OK;
  std::string state;
  if (!read_state(sizes.db, state)) return SQLITE_OK;
  if (sizes.counts && state == sizes.state) {
    q.counts = sizes.counts;
  } else if (hits * 64 >= rows) {
    sizes.counts = read_counts(sizes.db, rows);
    sizes.state = sizes.counts ? std::move(state) : std::string();
    q.counts = sizes.counts;
  }
  return SQLITE_OK;
}

// bm25 of the current row, computed as FTS5's own is, operation for operation.
void kv_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  auto* q = static_cast<Query*>(api->xGetAuxdata(fts, 0));
  if (!q) {
    auto* made = new (std::nothrow) Query();
    if (!made) return sqlite3_result_error_nomem(ctx);
    int rc = prepare(api, fts, *static_cast<DocSizes*>(api->xUserData(fts)), *made);
    if (rc != SQLITE_OK) {
      delete made;
      return sqlite3_result_error_code(ctx, rc);
    }
    // On failure FTS5 deletes `made` itself.
    rc = api->xSetAuxdata(fts, made, [](void* p) { delete static_cast<Query*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    q = made;
  }
  std::fill(q->freq.begin(), q->freq.end(), 0.0);
  int inst = 0;
  int rc = api->xInstCount(fts, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    if (rc == SQLITE_OK) q->freq[static_cast<size_t>(phrase)] += nval > col ? sqlite3_value_double(vals[col]) : 1.0;
  }
  int tokens = 0;
  if (rc == SQLITE_OK) {
    sqlite3_int64 row = api->xRowid(fts);
    if (q->counts && row >= 0 && static_cast<uint64_t>(row) < q->counts->size() &&
        (*q->counts)[static_cast<size_t>(row)] != kUnknown) {
      tokens = static_cast<int>((*q->counts)[static_cast<size_t>(row)]);
    } else {
      rc = api->xColumnSize(fts, -1, &tokens);
    }
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const double D = static_cast<double>(tokens);
  double score = 0.0;
  for (size_t i = 0; i < q->idf.size(); ++i) {
    score += q->idf[i] * ((q->freq[i] * (k1 + 1.0)) / (q->freq[i] + k1 * (1 - b + b * D / q->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// The phrases of the query found in the current row, phrase i as bit i (the first 62).
void kv_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int inst = 0;
  int rc = api->xInstCount(fts, &inst);
  int64_t mask = 0;
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    if (rc == SQLITE_OK && phrase < 62) mask |= int64_t{1} << phrase;
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int64(ctx, mask);
}

}  // namespace

Status install_rank(db::Connection& conn) {
  fts5_api* api = db::fts5_of(conn.get());
  if (!api) return Error("this SQLite has no FTS5");
  auto* sizes = new DocSizes();
  sizes->db = conn.get();
  int rc = api->xCreateFunction(api, "kv_bm25", sizes, kv_bm25, [](void* p) { delete static_cast<DocSizes*>(p); });
  if (rc != SQLITE_OK) {
    delete sizes;
    return Error(std::string("registering kv_bm25: ") + sqlite3_errstr(rc));
  }
  rc = api->xCreateFunction(api, "kv_phrases", nullptr, kv_phrases, nullptr);
  if (rc != SQLITE_OK) return Error(std::string("registering kv_phrases: ") + sqlite3_errstr(rc));
  return ok();
}

}  // namespace kv::index::search
