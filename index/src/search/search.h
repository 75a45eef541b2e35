#pragma once
// The search entry: which ranked lists run, reciprocal rank fusion, loading, sorting
// and paging of hits.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/src/db.h"
#include "index/src/search/conditions.h"
#include "index/src/search/lists.h"
#include "index/src/search/query.h"
#include "index/src/search/records.h"

namespace kv::index {

enum class SearchMode : uint8_t { Auto = 0, Keyword = 1, Semantic = 2 };

struct SearchOptions {
  std::string query;
  uint64_t limit = 50;
  uint64_t offset = 0;
  SearchMode mode = SearchMode::Auto;
  Sort sort = Sort::Relevance;  // used when the query names none
};

// The hits of one search, in their final order. When search by meaning failed in an
// automatic search, the keyword results still come back and `semantic_error` says why
// the rest is missing.
struct SearchResults {
  std::vector<SearchHit> hits;
  std::optional<std::string> semantic_error;
};

enum class List : uint8_t { Keyword = 0, Semantic = 1, Text = 2 };

struct Ranked {
  int64_t file_id = 0;
  double score = 0;
  MatchReason reason = MatchReason::Keyword;
};

namespace search {

inline constexpr uint64_t kMaxLimit = 10000;
// Pages further than this are not served (the offset comes from peers too).
inline constexpr uint64_t kMaxOffset = 1'000'000;
inline constexpr uint64_t kMinDepth = 300;
// Words, and filters, of one query that a search uses.
inline constexpr size_t kMaxTerms = 64;

// Every column a hit is read from, in the order `hit_from_row` reads them.
extern const char* const kHitColumns;

std::vector<Ranked> fuse_lists(const std::vector<std::pair<List, std::vector<int64_t>>>& lists,
                               const TextHitMap& text_hits);
Result<std::vector<SearchHit>> load_hits(db::Connection& conn, const std::vector<Ranked>& ranked,
                                         const OnlineDrives& online);
Result<SearchHit> hit_from_row(const db::Stmt& row, const OnlineDrives& online);
Result<std::optional<SearchHit>> hit_by_id(db::Connection& conn, int64_t id, const OnlineDrives& online);
Result<std::vector<SearchHit>> hits_in_folder(db::Connection& conn, int64_t drive_id, const std::string& folder,
                                              const OnlineDrives& online);
void sort_hits(std::vector<SearchHit>& hits, Sort sort);

// Whether a positive word reads as natural language (no digit, "_" or ".").
bool reads_as_words(const std::string& word);

}  // namespace search

}  // namespace kv::index
