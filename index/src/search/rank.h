#pragma once
// "kv_bm25", the rank of the keyword list: the value FTS5's bm25() gives the table "fts"
// with the same column weights, to the last bit, found faster. bm25 looks up each
// matching row's token count in fts_docsize with a statement of its own, most of its
// time; kv_bm25 reads every count once into memory and keeps them while the full-text
// index is unchanged (its structure and averages records say so), so a search whose
// words match thousands of files pays an array read per match instead.

#include <cstdint>
#include <string>
#include <vector>

#include "index/src/db.h"

namespace kv::index::search {

// Registers kv_bm25(fts, weights...) on `conn`, and kv_phrases(fts), the query's phrases
// found in the row as bits (phrase i as bit i, up to 62); the counts kv_bm25 keeps
// belong to `conn` and go with it.
Status install_rank(db::Connection& conn);

struct RankedMatch {
  int64_t id = 0;
  double r = 0;        // kv_bm25 of the row
  bool whole = false;  // the row holds every phrase
};

// The rows of fts matching `match`, which must be phrases joined by OR, each with its
// kv_bm25(fts, weights...) to the last bit, in one pass over the matches: bm25 counts the
// rows of each phrase for its IDF in a pass of its own, the same rows the OR finds.
// Keeps a double per phrase and match while it runs: for a few phrases. The weights are
// above zero. `rows`, when given, gets the number of rows of fts (0 when nothing matched).
// The matches are written to `out` (emptied first).
Status rank_matches(db::Connection& conn, const std::string& match, const std::vector<double>& weights,
                    std::vector<RankedMatch>& out, int64_t* rows = nullptr);

}  // namespace kv::index::search
