#include "index/src/search/rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kv::index::search {

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

using Counts = std::vector<uint32_t>;

// Every count is read once the rows whose counts a search needs reach this fraction of
// all rows (1 in kReadAll): looked up one at a time, a few thousand counts cost about as
// much as reading them all in order.
constexpr int64_t kReadAll = 256;

// The token counts of the rows of fts by rowid (kUnknown: no such row), and the full-text
// index's state when they were read. One per connection.
struct DocSizes {
  sqlite3* db = nullptr;
  std::string state;
  std::shared_ptr<const Counts> counts;
  // The one-pass ranking's buffers, kept between searches: memory the process has
  // touched already is far cheaper to fill than fresh pages.
  std::vector<int64_t> ids;
  std::vector<double> terms;
};

// Buffers larger than this many values are given back after a search.
constexpr size_t kKeptBuffer = size_t{1} << 22;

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
std::shared_ptr<const Counts> read_counts_from(sqlite3* db, int64_t rows) {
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

// The counts as of the full-text index's `state`. They are read on a connection of their
// own that reads the file's pages rather than mapping them: the counts are a few thousand
// pages read once in order, and a page mapped for the first time costs far more than its
// read. That connection sees the latest commit, so the counts are kept only when its
// records show the same `state`; otherwise (or for a database without a file) they come
// from `db` itself.
std::shared_ptr<const Counts> read_counts(sqlite3* db, int64_t rows, const std::string& state) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file) {
    sqlite3* own = nullptr;
    std::shared_ptr<const Counts> out;
    if (sqlite3_open_v2(file, &own, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        sqlite3_exec(own, "PRAGMA mmap_size = 0; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
      std::string seen;
      if (read_state(own, seen) && seen == state) out = read_counts_from(own, rows);
      sqlite3_exec(own, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(own);
    if (out) return out;
  }
  return read_counts_from(db, rows);
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<int64_t*>(n);
  return SQLITE_OK;
}

// The term of one phrase in a row's bm25 before its IDF: `freq` is the phrase's weighted
// count in the row, `tokens` the row's size.
double phrase_term(double freq, double tokens, double avgdl) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  return (freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * tokens / avgdl));
}

// The IDF of a phrase found in `n` of `rows` rows, as FTS5's bm25 takes it.
double phrase_idf(int64_t rows, int64_t n) {
  double idf = std::log((static_cast<double>(rows - n) + 0.5) / (static_cast<double>(n) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// The fts records' state when the kept counts may be used or read by a statement that
// started now, or nothing inside an explicit transaction: there the connection may see
// its own uncommitted rows, which the records don't show yet.
std::optional<std::string> counts_state(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) return std::nullopt;
  std::string state;
  if (!read_state(db, state)) return std::nullopt;
  return state;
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
    q.idf.push_back(phrase_idf(rows, n));
  }
  std::optional<std::string> state = counts_state(sizes.db);
  if (!state) return SQLITE_OK;
  if (sizes.counts && *state == sizes.state) {
    q.counts = sizes.counts;
  } else if (hits * kReadAll >= rows) {
    sizes.counts = read_counts(sizes.db, rows, *state);
    sizes.state = sizes.counts ? std::move(*state) : std::string();
    q.counts = sizes.counts;
  }
  return SQLITE_OK;
}

// bm25 of the current row, computed as FTS5's own is, operation for operation.
void kv_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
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
    score += q->idf[i] * phrase_term(q->freq[i], D, q->avgdl);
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

constexpr const char* kCollectorType = "kv_rank_collector";

// What a one-pass ranking gathers from its statement's rows: each row's id and its
// phrases' bm25 terms before their IDFs, which are only known once every row is seen.
struct Collector {
  const std::vector<double>* weights = nullptr;
  bool started = false;
  size_t phrases = 0;
  sqlite3_int64 rows = 0;
  double avgdl = 0;
  std::shared_ptr<const Counts> counts;
  std::optional<std::string> state;  // set while the counts may still be read
  int64_t looked_up = 0;
  std::vector<int64_t> ids;
  std::vector<double> terms;  // `phrases` per row
  std::vector<double> freq;
  DocSizes* sizes = nullptr;  // whose buffers `ids` and `terms` are, once started
};

int start(const Fts5ExtensionApi* api, Fts5Context* fts, DocSizes& sizes, Collector& c) {
  c.started = true;
  c.sizes = &sizes;
  c.ids.swap(sizes.ids);
  c.terms.swap(sizes.terms);
  c.ids.clear();
  c.terms.clear();
  c.phrases = static_cast<size_t>(std::max(api->xPhraseCount(fts), 0));
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &c.rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  c.avgdl = static_cast<double>(tokens) / static_cast<double>(c.rows);
  c.freq.assign(c.phrases, 0.0);
  std::optional<std::string> state = counts_state(sizes.db);
  if (!state) return SQLITE_OK;
  if (sizes.counts && *state == sizes.state) c.counts = sizes.counts;
  else c.state = std::move(state);
  return SQLITE_OK;
}

// kv_bm25_terms(fts, collector): adds the current row to the collector bound as a
// pointer. A row's token count is looked up in FTS5 until enough rows have asked to
// repay reading every count, as kv_bm25 decides up front.
void kv_bm25_terms(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                   sqlite3_value** vals) {
  auto* c = nval > 0 ? static_cast<Collector*>(sqlite3_value_pointer(vals[0], kCollectorType)) : nullptr;
  if (!c) return sqlite3_result_error(ctx, "kv_bm25_terms needs its collector", -1);
  auto& sizes = *static_cast<DocSizes*>(api->xUserData(fts));
  int rc = c->started ? SQLITE_OK : start(api, fts, sizes, *c);
  // Each phrase's instances in the row, in the order the instance list gives them: the
  // same sums, without the list of every phrase's instances FTS5 builds for it.
  const std::vector<double>& weights = *c->weights;
  for (size_t phrase = 0; rc == SQLITE_OK && phrase < c->phrases; ++phrase) {
    double f = 0.0;
    Fts5PhraseIter it;
    int col = 0, off = 0;
    rc = api->xPhraseFirst(fts, static_cast<int>(phrase), &it, &col, &off);
    for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
      f += static_cast<size_t>(col) < weights.size() ? weights[static_cast<size_t>(col)] : 1.0;
    }
    c->freq[phrase] = f;
  }
  int tokens = 0;
  const sqlite3_int64 row = api->xRowid(fts);
  if (rc == SQLITE_OK) {
    if (c->counts && row >= 0 && static_cast<uint64_t>(row) < c->counts->size() &&
        (*c->counts)[static_cast<size_t>(row)] != kUnknown) {
      tokens = static_cast<int>((*c->counts)[static_cast<size_t>(row)]);
    } else {
      rc = api->xColumnSize(fts, -1, &tokens);
      if (c->state && ++c->looked_up * kReadAll >= c->rows) {
        sizes.counts = read_counts(sizes.db, c->rows, *c->state);
        sizes.state = sizes.counts ? std::move(*c->state) : std::string();
        c->counts = sizes.counts;
        c->state.reset();
      }
    }
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  c->ids.push_back(row);
  const double D = static_cast<double>(tokens);
  for (double f : c->freq) c->terms.push_back(phrase_term(f, D, c->avgdl));
  sqlite3_result_null(ctx);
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
  rc = api->xCreateFunction(api, "kv_bm25_terms", sizes, kv_bm25_terms, nullptr);
  if (rc != SQLITE_OK) return Error(std::string("registering kv_bm25_terms: ") + sqlite3_errstr(rc));
  return ok();
}

Status rank_matches(db::Connection& conn, const std::string& match, const std::vector<double>& weights,
                    std::vector<RankedMatch>& out, int64_t* rows) {
  out.clear();
  Collector c;
  c.weights = &weights;
  // The buffers go back to the connection however the statement ends.
  struct GiveBack {
    Collector& c;
    ~GiveBack() {
      if (!c.sizes) return;
      if (c.ids.capacity() <= kKeptBuffer) c.sizes->ids.swap(c.ids);
      if (c.terms.capacity() <= kKeptBuffer) c.sizes->terms.swap(c.terms);
    }
  } give_back{c};
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), "SELECT kv_bm25_terms(fts, ?1) FROM fts WHERE fts MATCH ?2", -1, &st,
                              nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, &c, kCollectorType, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text64(st, 2, match.data(), match.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(conn.get()));
  if (rows) *rows = c.started ? c.rows : 0;
  // Each phrase's IDF counts the rows holding it: every such row matched the OR of them.
  const size_t phrases = c.phrases;
  const size_t matches = c.ids.size();
  std::vector<double> idf(phrases);
  for (size_t i = 0; i < phrases; ++i) {
    int64_t n = 0;
    for (size_t m = 0; m < matches; ++m) n += c.terms[m * phrases + i] != 0.0;
    idf[i] = phrase_idf(c.rows, n);
  }
  out.reserve(matches);
  for (size_t m = 0; m < matches; ++m) {
    const double* terms = c.terms.data() + m * phrases;
    double score = 0.0;
    bool whole = true;
    for (size_t i = 0; i < phrases; ++i) {
      score += idf[i] * terms[i];
      whole = whole && terms[i] != 0.0;
    }
    out.push_back({c.ids[m], -1.0 * score, whole});
  }
  return ok();
}

}  // namespace kv::index::search
