/*
 * Runs a search from the query text to one page of hits. Index::search parses the query and embeds
 * its words, then gathers ranked lists of file ids by keyword, by recognised or spoken text and by
 * meaning. fuse_lists joins them by rank and load_hits turns the ids into hits; when the keyword
 * list alone decides, keyword_ids is asked for the sorted page directly. Ids travel as Ranked,
 * whose score and reason load_hits copies onto the hits. The single-file and folder lookups share
 * the same column list and row reader.
 */
#include "index/src/search/search.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "core/src/unicode.h"
#include "index/src/index.h"
#include "index/src/search/vectors.h"

namespace kv::index {

namespace search {

// hit_from_row reads these by number, so adding or moving one means renumbering there. A statement
// that uses them must name the files table f and the drives table d. The codec is the video one,
// or the audio one where that is NULL.
const char* const kHitColumns =
    "f.id, d.name, d.volume_id, f.drive_id, iif(f.parent = '', f.name, f.parent || '/' || f.name), f.name, f.kind, "
    "f.size, f.mtime, f.captured_at, f.width, f.height, f.duration, f.frame_rate, f.format, "
    "coalesce(f.video_codec, f.audio_codec), f.camera, f.lens, f.preview_state";

namespace {

// Column readers that refuse a value of the wrong type, as a typed row reader would.
Error bad_column(int col, const char* what) {
  return Error("column " + std::to_string(col) + " of a hit isn't " + what, ErrorKind::InvalidData);
}

Result<int64_t> int_col(const db::Stmt& row, int col) {
  // SQLite would quietly convert a text to a number when asked for an integer, so the type is
  // checked first. NULL is refused too; columns that may be NULL go through the opt_ readers.
  if (row.type(col) != SQLITE_INTEGER) return bad_column(col, "an integer");
  return row.i64(col);
}

Result<std::optional<int64_t>> opt_int_col(const db::Stmt& row, int col) {
  if (row.is_null(col)) return std::optional<int64_t>();
  KV_TRY(int64_t v, int_col(row, col));
  return std::optional<int64_t>(v);
}

Result<std::optional<uint32_t>> opt_u32_col(const db::Stmt& row, int col) {
  KV_TRY(auto v, opt_int_col(row, col));
  // 4294967295 passes and 4294967296 is refused; the cast alone would turn the latter into 0.
  if (v && (*v < 0 || *v > int64_t{UINT32_MAX})) return bad_column(col, "a 32-bit count");
  return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::optional<uint32_t>();
}

Result<std::optional<double>> opt_real_col(const db::Stmt& row, int col) {
  if (row.is_null(col)) return std::optional<double>();
  int t = row.type(col);
  // A whole number such as 25 can be stored as an integer, so both numeric types are taken.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return bad_column(col, "a number");
  return std::optional<double>(row.f64(col));
}

Result<std::string> text_col(const db::Stmt& row, int col) {
  if (row.type(col) != SQLITE_TEXT) return bad_column(col, "a text");
  return row.text(col);
}

Result<std::optional<std::string>> opt_text_col(const db::Stmt& row, int col) {
  if (row.is_null(col)) return std::optional<std::string>();
  KV_TRY(std::string v, text_col(row, col));
  return std::optional<std::string>(std::move(v));
}

// Total order of doubles, as integers.
int64_t order_key(double d) {
  int64_t i;
  std::memcpy(&i, &d, 8);
  // For a negative number the shift gives all ones and the xor flips the lower 63 bits, so a
  // larger magnitude gives a smaller integer: -0.0 becomes -1 while +0.0 stays 0. Even a NaN gets
  // a fixed place, which std::sort needs from its comparison.
  return i ^ ((i >> 63) & 0x7fffffffffffffff);
}

}  // namespace

// One such character is enough to refuse: "beach" passes, "IMG_2041" and "clip.mov" don't.
bool reads_as_words(const std::string& word) {
  return word.find_first_of("0123456789_.") == std::string::npos;
}

// Reciprocal rank fusion: a file gets 1 / (rank + 61) from each list holding it, with ranks from
// 0. First place in two lists gives 2/61, about 0.033, against 0.016 for first place in one. The
// lists' own scores don't enter, so keyword scores and vector similarities need no common scale.
// An id repeated within a list would be counted twice.
std::vector<Ranked> fuse_lists(const std::vector<std::pair<List, std::vector<int64_t>>>& lists,
                               const TextHitMap& text_hits) {
  struct Seen {
    std::optional<size_t> keyword_rank;
    std::optional<size_t> text_rank;
    bool speech = false;
    double score = 0;
    bool semantic = false;
  };
  std::map<int64_t, Seen> seen;
  for (const auto& [kind, ids] : lists) {
    for (size_t rank = 0; rank < ids.size(); ++rank) {
      Seen& s = seen[ids[rank]];
      s.score += 1.0 / static_cast<double>(rank + 61);
      if (kind == List::Keyword) {
        if (!s.keyword_rank || rank < *s.keyword_rank) s.keyword_rank = rank;
      } else if (kind == List::Semantic) {
        s.semantic = true;
      } else if (!text_hits.empty()) {
        auto hit = text_hits.find(ids[rank]);
        // The best rank among the text lists is kept, and on a tie the earlier list stands. Speech
        // or on-screen text is read from the one hit text_hits holds for the file, whichever list
        // gave the rank.
        if (hit != text_hits.end() && (!s.text_rank || rank < *s.text_rank)) {
          s.text_rank = rank;
          s.speech = hit->second.speech;
        }
      }
    }
  }
  std::vector<Ranked> out;
  out.reserve(seen.size());
  for (const auto& [id, s] : seen) {
    Ranked r{id, s.score, MatchReason::Semantic};
    // The better of the keyword and text ranks names the reason. Keyword 2 against text 5 gives
    // Keyword, or Both if meaning found the file too; keyword 5 against text 2, or a tie, gives
    // the text reason. A file with neither rank stays Semantic.
    if (!s.text_rank || (s.keyword_rank && *s.keyword_rank < *s.text_rank)) {
      if (s.keyword_rank) r.reason = s.semantic ? MatchReason::Both : MatchReason::Keyword;
    } else {
      r.reason = s.speech ? MatchReason::Speech : MatchReason::OnScreenText;
    }
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) {
    int64_t ka = order_key(a.score), kb = order_key(b.score);
    if (ka != kb) return ka > kb;
    // On equal scores a file found by meaning alone goes last, then the lower id comes first, so
    // equal input gives equal pages.
    bool sa = a.reason == MatchReason::Semantic, sb = b.reason == MatchReason::Semantic;
    if (sa != sb) return !sa;
    return a.file_id < b.file_id;
  });
  return out;
}

// A column of the wrong type fails the row, and the callers pass the error on, so one bad row
// fails the whole load. Score and reason keep their defaults here; load_hits sets them.
Result<SearchHit> hit_from_row(const db::Stmt& row, const OnlineDrives& online) {
  SearchHit h;
  KV_TRY(h.id, int_col(row, 0));
  KV_TRY(h.drive, text_col(row, 1));
  KV_TRY(h.volume_id, opt_text_col(row, 2));
  KV_TRY(h.drive_id, int_col(row, 3));
  KV_TRY(h.path, text_col(row, 4));
  KV_TRY(h.name, text_col(row, 5));
  KV_TRY(std::string kind, text_col(row, 6));
  h.kind = kind_from_str(kind);
  KV_TRY(int64_t size, int_col(row, 7));
  // Checked before the cast, which would turn -1 into an enormous size.
  if (size < 0) return bad_column(7, "a size");
  h.size = static_cast<uint64_t>(size);
  KV_TRY(h.mtime, int_col(row, 8));
  KV_TRY(h.captured_at, opt_int_col(row, 9));
  KV_TRY(h.width, opt_u32_col(row, 10));
  KV_TRY(h.height, opt_u32_col(row, 11));
  KV_TRY(h.duration_secs, opt_real_col(row, 12));
  KV_TRY(h.frame_rate, opt_real_col(row, 13));
  KV_TRY(h.format, opt_text_col(row, 14));
  KV_TRY(h.codec, opt_text_col(row, 15));
  KV_TRY(h.camera, opt_text_col(row, 16));
  KV_TRY(h.lens, opt_text_col(row, 17));
  KV_TRY(int64_t preview, int_col(row, 18));
  h.online = online.count(h.drive_id) > 0;
  // 1 is the number of StageStatus::Done; any other state counts as no thumbnail.
  h.has_thumbnail = preview == 1;
  return h;
}

Result<std::vector<SearchHit>> load_hits(db::Connection& conn, const std::vector<Ranked>& ranked,
                                         const OnlineDrives& online) {
  std::vector<SearchHit> out;
  if (ranked.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(ranked.size());
  for (const auto& r : ranked) ids.push_back(r.file_id);
  // The ids are written into the statement because SQLite limits the number of bound parameters,
  // and a search sorted by date or size loads all its fused ids at once.
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("SELECT ") + kHitColumns +
                                                  " FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.id IN (" +
                                                  id_list(ids) + ")"));
  // IN promises no row order, so the rows are kept by id and read back in the order of `ranked`.
  std::map<int64_t, SearchHit> rows;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    KV_TRY(SearchHit h, hit_from_row(st, online));
    rows.emplace(h.id, std::move(h));
  }
  out.reserve(ranked.size());
  for (const auto& r : ranked) {
    auto it = rows.find(r.file_id);
    if (it == rows.end()) continue;  // removed meanwhile
    // Copied, not moved, so an id that stands twice in `ranked` gets a full hit both times.
    SearchHit h = it->second;
    h.score = r.score;
    h.matched = r.reason;
    out.push_back(std::move(h));
  }
  return out;
}

// An unknown id gives an empty optional, not an error. So does a file whose drive row is missing,
// since the join drops it.
Result<std::optional<SearchHit>> hit_by_id(db::Connection& conn, int64_t id, const OnlineDrives& online) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("SELECT ") + kHitColumns +
                                                  " FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.id = ?"));
  st.bind(1, id);
  KV_TRY(bool row, st.step());
  if (!row) return std::optional<SearchHit>();
  KV_TRY(SearchHit h, hit_from_row(st, online));
  return std::optional<SearchHit>(std::move(h));
}

// Files in sub-folders are left out, as the parent must equal `folder`. NOCASE folds ASCII letters
// only, so accented capitals sort apart from their small forms, unlike in Sort::Name.
Result<std::vector<SearchHit>> hits_in_folder(db::Connection& conn, int64_t drive_id, const std::string& folder,
                                              const OnlineDrives& online) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("SELECT ") + kHitColumns +
                                                  " FROM files f JOIN drives d ON d.id = f.drive_id "
                                                  "WHERE f.drive_id = ? AND f.parent = ? ORDER BY f.name COLLATE NOCASE"));
  st.bind(1, drive_id).bind(2, folder);
  std::vector<SearchHit> out;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    KV_TRY(SearchHit h, hit_from_row(st, online));
    out.push_back(std::move(h));
  }
  return out;
}

void sort_hits(std::vector<SearchHit>& hits, Sort sort) {
  // Files without a capture time are placed by their modification time, which works as long as
  // both columns count in the same unit from the same start.
  auto taken = [](const SearchHit& h) { return h.captured_at ? *h.captured_at : h.mtime; };
  switch (sort) {
    case Sort::Relevance: return;
    case Sort::Newest:
      std::stable_sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
        // Ids run downwards here too: of two files taken at 100, id 9 comes before id 4. Oldest is
        // the exact mirror.
        return std::make_pair(taken(a), a.id) > std::make_pair(taken(b), b.id);
      });
      return;
    case Sort::Oldest:
      std::stable_sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
        return std::make_pair(taken(a), a.id) < std::make_pair(taken(b), b.id);
      });
      return;
    case Sort::Biggest:
      std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
        return a.size != b.size ? a.size > b.size : a.id < b.id;
      });
      return;
    case Sort::Smallest:
      std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
        return a.size != b.size ? a.size < b.size : a.id < b.id;
      });
      return;
    case Sort::Name: {
      std::vector<std::pair<std::string, size_t>> keys;
      keys.reserve(hits.size());
      // Names are lowered once each instead of in each comparison, and indices are sorted in place
      // of the hits.
      for (size_t i = 0; i < hits.size(); ++i) keys.emplace_back(unicode::to_lower(hits[i].name), i);
      std::vector<size_t> order(hits.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
        return hits[a].path < hits[b].path;
      });
      std::vector<SearchHit> out;
      out.reserve(hits.size());
      // Moving is possible only now that the comparisons, which read the paths, are over; each
      // index occurs once.
      for (size_t i : order) out.push_back(std::move(hits[i]));
      hits = std::move(out);
      return;
    }
  }
}

}  // namespace search

namespace {

// The order of `nearest` becomes the rank in the fusion. `moments` has an entry just for the files
// whose match names a moment.
struct SemanticList {
  std::vector<Nearest> nearest;
  MomentMap moments;
};

// The nearest files to the query vector among the candidates, from the vector cache
// (rebuilt when the model or the stored vectors changed).
Result<SemanticList> semantic_list(Index& index, db::Connection& conn, Embedder& embedder, const Vector& query,
                                   const Conditions& candidates, size_t k, bool auto_mode) {
  KV_TRY(VectorKey key, VectorCache::current_key(conn, embedder.id(), index.generation()));
  std::shared_ptr<VectorCache> cache;
  {
    // Held during a build as well, so a second search waits for the new cache instead of building
    // its own. The scan below runs without the lock; its shared_ptr keeps the cache alive if
    // another search replaces the slot.
    std::lock_guard lock(index.vectors_mutex());
    auto& slot = index.vectors();
    if (slot && slot->key() == key) {
      slot->touch(index.clock().now());
      cache = slot;
    } else {
      // Let go before the build, so two caches needn't fill memory unless a running search still
      // holds the old one. If the build fails, the slot stays empty and the next search tries
      // again.
      slot.reset();
      KV_TRY(cache, VectorCache::build(conn, std::move(key), index.clock().now()));
      slot = cache;
    }
  }
  // Unset means there are no conditions, an empty set means no file meets them. The two must stay
  // apart, as only the first is passed on as null.
  std::optional<std::unordered_set<int64_t>> allowed;
  if (!candidates.clauses.empty()) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT f.id FROM files f WHERE " + candidates.clause()));
    search::bind_all(st, candidates.values);
    allowed.emplace();
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      allowed->insert(st.i64(0));
    }
  }
  SemanticList out;
  out.nearest = cache->nearest(query, k, allowed ? &*allowed : nullptr, auto_mode, 0.1f);
  if (auto_mode) {
    if (auto threshold = embedder.min_similarity()) {
      // With a threshold of 0.2, a score of 0.19 goes and 0.2 stays. An explicit semantic search
      // skips this step and keeps its weak matches. It comes before the moments are collected, so
      // dropped files leave none.
      std::erase_if(out.nearest, [&](const Nearest& n) { return n.score < *threshold; });
    }
  }
  for (const auto& n : out.nearest) {
    if (n.moment) out.moments[n.file_id] = *n.moment;
  }
  return out;
}

// FTS5 reads phrases parted by spaces as AND, so a row must hold them all, in any order. Without
// `phrases` the result is the plain text for the model.
std::string joined(const std::vector<std::string>& words, bool phrases) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += phrases ? search::fts_phrase(words[i], true) : words[i];
  }
  return out;
}

}  // namespace

Result<SearchResults> Index::search(const SearchOptions& options) {
  ParsedQuery q = query::parse_query(options.query);
  // A text of thousands of words (from a peer, say) would be a statement too deep for
  // SQLite: only the first words and filters count.
  if (q.words.size() > search::kMaxTerms) q.words.resize(search::kMaxTerms);
  // Both cuts come before positive_text(), so the query vector and the lists work from the same
  // words.
  if (q.filters.size() > search::kMaxTerms) q.filters.resize(search::kMaxTerms);
  const Sort sort = q.sort.value_or(options.sort);
  // A limit of 0 gives one hit, not none. With limit and offset both capped, their sum below is at
  // most 1,010,000 and can't overflow.
  const uint64_t limit = options.limit == 0 ? 1 : std::min(options.limit, search::kMaxLimit);
  const uint64_t offset = std::min(options.offset, search::kMaxOffset);
  const std::vector<std::string> positive = q.positive_text();
  std::shared_ptr<Embedder> model = embedder();
  const std::optional<std::string> model_failed = model ? std::nullopt : model_failure();

  bool keyword = true;
  bool semantic = false;
  switch (options.mode) {
    case SearchMode::Semantic:
      if (model_failed) return Error("semantic search needs the on-device model, which couldn't be loaded: " + *model_failed);
      if (!model) return Error("semantic search needs the on-device model, which isn't installed");
      // Without positive text there is nothing to embed, so even a semantic search then takes the
      // keyword path. Otherwise the keyword list is off, though text filters still add their
      // lists.
      semantic = !positive.empty();
      keyword = !semantic;
      break;
    case SearchMode::Keyword: break;
    case SearchMode::Auto:
      // One word-like text is enough: "beach IMG_2041" also searches by meaning, "IMG_2041" alone
      // doesn't.
      semantic = model && std::any_of(positive.begin(), positive.end(), search::reads_as_words);
      break;
  }

  SearchResults results;
  // The query's vector is made before the index is locked: a model may take a while.
  Vector query_vector;
  if (semantic) {
    auto v = model->embed_text(joined(positive, false));
    if (!v.ok()) {
      if (options.mode == SearchMode::Semantic) return std::move(v).error();
      results.semantic_error = v.error().to_string();
      // Keeps the steps below from searching with an empty vector; the other lists carry on.
      semantic = false;
    } else {
      query_vector = std::move(*v);
    }
  }

  return read([&](db::Connection& conn) -> Result<SearchResults> {
    KV_TRY(auto online, online_ids(conn));
    Conditions filters;
    search::add_filters(filters, q, online);
    // keyword_ids gets `q` and can see the negated words there. The text and meaning lists don't,
    // so `candidates` carries the negations to them as conditions.
    Conditions candidates = filters;
    search::add_negated_words(candidates, q);
    // Lists are cut at a common depth: offset 0 and limit 50 give 300, so that files can meet in
    // several lists, while offset 400 and limit 50 give 450, enough to reach the page.
    const uint64_t depth = std::max(offset + limit, search::kMinDepth);

    std::vector<TextList> text_lists;
    if (keyword && !positive.empty()) text_lists.push_back({joined(positive, true), TextSources::Both});
    // Two passes put speech lists before on-screen ones whatever the order in the query. That
    // order counts, because the first list to find a file supplies its text hit.
    for (const auto& [f, neg] : q.filters) {
      if (!neg && f.variant == Filter::Said) text_lists.push_back({search::fts_phrase(f.text, true), TextSources::Speech});
    }
    for (const auto& [f, neg] : q.filters) {
      if (!neg && f.variant == Filter::OnScreenText)
        text_lists.push_back({search::fts_phrase(f.text, true), TextSources::Ocr});
    }
    std::vector<std::vector<TextHit>> text_found;
    TextHitMap text_hits;
    for (const auto& list : text_lists) {
      KV_TRY(auto found, search::text_matches_in(conn, list.match, list.sources, candidates, nullptr, depth));
      // Empty lists are skipped so that a non-empty text_found means at least one text hit, which
      // `fused` relies on.
      if (found.empty()) continue;
      // emplace leaves an existing entry alone, so a file found by several lists keeps the hit of
      // the first.
      for (const auto& t : found) text_hits.emplace(t.file_id, t);
      text_found.push_back(std::move(found));
    }

    SemanticList meaning;
    bool semantic_ran = false;
    if (semantic) {
      auto s = semantic_list(*this, conn, *model, query_vector, candidates, depth, options.mode == SearchMode::Auto);
      if (s.ok()) {
        meaning = std::move(*s);
        semantic_ran = true;
      } else if (options.mode == SearchMode::Semantic) {
        return std::move(s).error();
      } else {
        results.semantic_error = s.error().to_string();
      }
    }

    std::vector<SearchHit> hits;
    // Tests semantic_ran, not semantic, so a failed vector search falls back to the plain keyword
    // path. There, under a sort other than relevance, text hits add no files.
    const bool fused = semantic_ran || (!text_found.empty() && sort == Sort::Relevance);
    if (fused) {
      std::vector<std::pair<List, std::vector<int64_t>>> lists;
      if (keyword && !positive.empty()) {
        // Asks for relevance from offset 0 whatever the request says: fusion needs ranks counted
        // from the top, and the sort and the page are applied after it.
        KV_TRY(auto kw, search::keyword_ids(conn, q, filters, Sort::Relevance, depth, 0));
        std::vector<int64_t> ids;
        for (const auto& [id, score] : kw) {
          // A keyword entry scoring 0 gives way when a text list has the file, so it adds no share
          // to the sum and can't outrank the text hit as the reason.
          if (score == 0 && text_hits.count(id)) continue;
          ids.push_back(id);
        }
        if (!ids.empty()) lists.emplace_back(List::Keyword, std::move(ids));
      }
      std::vector<Ranked> ranked;
      if (!lists.empty() || !text_found.empty()) {
        if (!meaning.nearest.empty()) {
          std::vector<int64_t> ids;
          for (const auto& n : meaning.nearest) ids.push_back(n.file_id);
          lists.emplace_back(List::Semantic, std::move(ids));
        }
        for (const auto& found : text_found) {
          std::vector<int64_t> ids;
          for (const auto& t : found) ids.push_back(t.file_id);
          lists.emplace_back(List::Text, std::move(ids));
        }
        ranked = search::fuse_lists(lists, text_hits);
      } else {
        // With meaning alone there is nothing to fuse, and the score stays the similarity. Fused
        // scores are sums of fractions no larger than 1/61, so scores of different searches don't
        // compare.
        for (const auto& n : meaning.nearest) ranked.push_back({n.file_id, n.score, MatchReason::Semantic});
      }
      if (sort == Sort::Relevance) {
        std::vector<Ranked> page;
        for (uint64_t i = offset; i < ranked.size() && page.size() < limit; ++i) page.push_back(ranked[i]);
        KV_TRY(hits, search::load_hits(conn, page, online));
      } else {
        // Other sorts need columns of each ranked file, so all are loaded and sorted before the
        // page is cut. Only files within the depth of some list take part, not every match.
        KV_TRY(auto all, search::load_hits(conn, ranked, online));
        search::sort_hits(all, sort);
        for (uint64_t i = offset; i < all.size() && hits.size() < limit; ++i) hits.push_back(std::move(all[i]));
      }
    } else {
      // The page is cut by this call, so the offset must not be applied again to its result.
      KV_TRY(auto ids, search::keyword_ids(conn, q, filters, sort, limit, offset));
      std::vector<Ranked> ranked;
      MatchReason reason = q.words.empty() ? MatchReason::Filter : MatchReason::Keyword;
      for (const auto& [id, score] : ids) ranked.push_back({id, score, reason});
      KV_TRY(hits, search::load_hits(conn, ranked, online));
    }
    // Comes last, so it works on the hits of the page alone. text_hits is given away here and must
    // not be read afterwards.
    KV_CHECK(search::add_moments(conn, hits, text_lists, std::move(text_hits), meaning.moments));
    results.hits = std::move(hits);
    return std::move(results);
  });
}

}  // namespace kv::index
