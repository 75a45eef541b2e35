#pragma once
// "kv_bm25", the rank of the keyword list: the value FTS5's bm25() gives the table "fts"
// with the same column weights, to the last bit, found faster. bm25 looks up each
// matching row's token count in fts_docsize with a statement of its own, most of its
// time; kv_bm25 reads every count once into memory and keeps them while the full-text
// index is unchanged (its structure and averages records say so), so a search whose
// words match thousands of files pays an array read per match instead.

#include "index/src/db.h"

namespace kv::index::search {

// Registers kv_bm25(fts, weights...) on `conn`, and kv_phrases(fts), the query's phrases
// found in the row as bits (phrase i as bit i, up to 62); the counts kv_bm25 keeps
// belong to `conn` and go with it.
Status install_rank(db::Connection& conn);

}  // namespace kv::index::search
