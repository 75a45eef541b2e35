#pragma once
// The full-text ranked lists a search fuses: keywords (file names, folders, metadata
// and tag words by bm25 with column weights) and recognised texts (best text per file),
// and the snippets and media moments of the hits finally returned.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/src/db.h"
#include "index/src/search/conditions.h"
#include "index/src/search/records.h"

namespace kv::index {

struct TextHit {
  std::optional<uint64_t> t_ms;
  std::string query;  // the MATCH text that found it
  int64_t file_id = 0;
  int64_t text_id = 0;
  bool speech = false;
};

enum class TextSources : uint8_t { Speech, Ocr, Both };

struct TextList {
  std::string match;
  TextSources sources = TextSources::Both;
};

using TextHitMap = std::map<int64_t, TextHit>;
using MomentMap = std::map<int64_t, uint64_t>;

namespace search {

Result<std::vector<std::pair<int64_t, double>>> keyword_ids(db::Connection& conn, const ParsedQuery& q,
                                                            const Conditions& filters, Sort sort, uint64_t limit,
                                                            uint64_t offset);

Result<std::vector<TextHit>> text_matches_in(db::Connection& conn, const std::string& match, TextSources sources,
                                             const Conditions& conditions, const std::vector<int64_t>* ids,
                                             uint64_t limit);

Status add_moments(db::Connection& conn, std::vector<SearchHit>& hits, const std::vector<TextList>& lists,
                   TextHitMap text_hits, const MomentMap& frame_moments);

}  // namespace search

}  // namespace kv::index
