#include "index/src/search/lists.h"

#include <algorithm>

namespace kv::index::search {

namespace {

// The order of a sort, over the columns kSortColumns names.
std::string order_by(Sort sort) {
  switch (sort) {
    case Sort::Relevance:
    case Sort::Newest: return "taken DESC, id DESC";
    case Sort::Oldest: return "taken, id";
    case Sort::Biggest: return "size DESC, id";
    case Sort::Smallest: return "size, id";
    case Sort::Name: return "name COLLATE NOCASE, parent, id";
  }
  return "id";
}

// The columns every sort reads, named for the outer ORDER BY.
constexpr const char* kSortColumns =
    "coalesce(f.captured_at, f.mtime) AS taken, f.size AS size, f.name AS name, f.parent AS parent";

using IdScores = std::vector<std::pair<int64_t, double>>;

Status collect(db::Stmt& st, IdScores& out) {
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) return ok();
    out.emplace_back(st.i64(0), st.f64(1));
  }
}

std::string limit_clause(uint64_t limit, uint64_t offset) {
  return " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

}  // namespace

// Files found by the ranking terms in fts carry their bm25 rank; the others that pass
// the word conditions (through the name's substring or a recognised text) score 0. The
// ranked files are reached from the match itself and the others by excluding it, so that
// no file row ever looks its rank up in an unindexed list: a rank looked up per file
// grows with files × matches once SQLite declines to index the materialized match.
Result<IdScores> keyword_ids(db::Connection& conn, const ParsedQuery& q, const Conditions& filters, Sort sort,
                             uint64_t limit, uint64_t offset) {
  Conditions all = filters;
  add_words(all, q);
  std::string ranking;
  for (const auto& w : q.words) {
    if (w.negated) continue;
    if (!ranking.empty()) ranking += " OR ";
    ranking += fts_phrase(w.text, true);
  }
  IdScores out;
  const std::string where = all.clause();
  if (ranking.empty()) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("SELECT f.id, 0, ") + kSortColumns +
                                                    " FROM files f WHERE " + where + " ORDER BY " +
                                                    order_by(sort) + limit_clause(limit, offset)));
    bind_all(st, all.values);
    KV_CHECK(collect(st, out));
    return out;
  }
  const std::string ranked_arm =
      std::string("SELECT f.id AS id, -k.r AS score, k.r AS r, ") + kSortColumns +
      " FROM k JOIN files f ON f.id = k.id WHERE " + where;
  const std::string unranked_arm = std::string("SELECT f.id AS id, 0 AS score, NULL AS r, ") + kSortColumns +
                                   " FROM files f WHERE " + where + " AND f.id NOT IN (SELECT id FROM k)";
  const std::string with_k =
      "WITH k AS MATERIALIZED (SELECT rowid AS id, bm25(fts, 10.0, 3.0, 2.0, 2.0) AS r FROM fts WHERE fts MATCH ?) ";
  if (sort != Sort::Relevance) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, with_k + "SELECT id, score FROM (" + ranked_arm + " UNION ALL " +
                                                    unranked_arm + ") ORDER BY " + order_by(sort) +
                                                    limit_clause(limit, offset)));
    st.bind(1, ranking);
    bind_all(st, all.values, bind_all(st, all.values, 2));
    KV_CHECK(collect(st, out));
    return out;
  }
  // Relevance: every ranked file comes before every unranked one, so the unranked are
  // only read when the ranked ones run out before the page ends.
  // Without filters the page lies among the best ranked matches: first only the matches
  // ranked at most as well as the one at kCutRows times the page's end are read (their
  // file rows, word conditions and order; a rank shared by many matches is read whole),
  // all of them only when those don't fill the page. Filters are left out of this: they
  // may turn away every best match (documents, with fewer words, rank above photos).
  constexpr uint64_t kCutRows = 20;
  // Whether matches may have been left out of `out` (none read yet counts as such).
  bool partial = true;
  if (filters.clauses.empty()) {
    const std::string cut_rank =
        "(SELECT r FROM k ORDER BY r LIMIT 1 OFFSET " + std::to_string((offset + limit) * kCutRows) + ")";
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, with_k + "SELECT id, score, " + cut_rank + " FROM (" + ranked_arm +
                                                    " AND k.r <= coalesce(" + cut_rank +
                                                    ", k.r)) ORDER BY r, taken DESC, id DESC" +
                                                    limit_clause(limit, offset)));
    st.bind(1, ranking);
    bind_all(st, all.values, 2);
    // Without a row it is unknown whether the cut left any out.
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      out.emplace_back(st.i64(0), st.f64(1));
      partial = !st.is_null(2);
    }
  }
  if (partial && out.size() < limit) {
    out.clear();
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, with_k + "SELECT id, score FROM (" + ranked_arm +
                                                    ") ORDER BY r, taken DESC, id DESC" + limit_clause(limit, offset)));
    st.bind(1, ranking);
    bind_all(st, all.values, 2);
    KV_CHECK(collect(st, out));
  }
  if (out.size() < limit) {
    uint64_t ranked = offset + out.size();
    if (out.empty() && offset > 0) {
      KV_TRY(db::Stmt st, db::Stmt::prepare(conn, with_k + "SELECT count(*) FROM (" + ranked_arm + ")"));
      st.bind(1, ranking);
      bind_all(st, all.values, 2);
      KV_TRY(bool row, st.step());
      ranked = row ? static_cast<uint64_t>(st.i64(0)) : 0;
    }
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, with_k + "SELECT id, score FROM (" + unranked_arm +
                                                    ") ORDER BY taken DESC, id DESC" +
                                                    limit_clause(limit - out.size(), offset - std::min(offset, ranked))));
    st.bind(1, ranking);
    bind_all(st, all.values, 2);
    KV_CHECK(collect(st, out));
  }
  return out;
}

Result<std::vector<TextHit>> text_matches_in(db::Connection& conn, const std::string& match, TextSources sources,
                                             const Conditions& conditions, const std::vector<int64_t>* ids,
                                             uint64_t limit) {
  std::string sql =
      "WITH m AS MATERIALIZED (SELECT rowid AS id, bm25(fts_text) AS r FROM fts_text WHERE fts_text MATCH ?) "
      "SELECT t.file_id, t.id, t.t_ms, t.source, min(m.r) AS best FROM m JOIN texts t ON t.id = m.id "
      "JOIN files f ON f.id = t.file_id WHERE " +
      conditions.clause();
  if (sources == TextSources::Speech) sql += " AND t.source = 'speech'";
  if (sources == TextSources::Ocr) sql += " AND t.source = 'ocr'";
  if (ids) sql += " AND t.file_id IN (" + id_list(*ids) + ")";
  sql += " GROUP BY t.file_id ORDER BY best, t.file_id LIMIT " + std::to_string(limit);
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
  st.bind(1, match);
  bind_all(st, conditions.values, 2);
  std::vector<TextHit> out;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    std::string source = st.text(3);
    if (source != "speech" && source != "ocr") continue;
    TextHit h;
    h.file_id = st.i64(0);
    h.text_id = st.i64(1);
    if (!st.is_null(2) && st.i64(2) >= 0) h.t_ms = static_cast<uint64_t>(st.i64(2));
    h.speech = source == "speech";
    h.query = match;
    out.push_back(std::move(h));
  }
  return out;
}

Status add_moments(db::Connection& conn, std::vector<SearchHit>& hits, const std::vector<TextList>& lists,
                   TextHitMap text_hits, const MomentMap& frame_moments) {
  if (!lists.empty()) {
    std::vector<int64_t> missing;
    for (const auto& h : hits) {
      if (!text_hits.count(h.id)) missing.push_back(h.id);
    }
    if (!missing.empty()) {
      for (const auto& list : lists) {
        KV_TRY(auto found, text_matches_in(conn, list.match, list.sources, Conditions(), &missing, missing.size()));
        for (auto& t : found) text_hits.emplace(t.file_id, std::move(t));
      }
    }
  }
  if (text_hits.empty() && frame_moments.empty()) return ok();
  auto snippet_st = db::Stmt::prepare(
      conn, "SELECT snippet(fts_text, 0, '**', '**', '\u2026', 16) FROM fts_text WHERE fts_text MATCH ?1 AND rowid = ?2");
  for (auto& h : hits) {
    auto frame = frame_moments.find(h.id);
    auto text = text_hits.find(h.id);
    if (text == text_hits.end()) {
      if (frame != frame_moments.end()) h.moment_ms = frame->second;
      continue;
    }
    if (snippet_st.ok()) {
      db::Stmt& st = *snippet_st;
      st.bind(1, text->second.query).bind(2, text->second.text_id);
      auto row = st.step();
      if (row.ok() && *row && !st.is_null(0)) h.snippet = st.text(0);
      st.reset();
    }
    bool text_reason = h.matched == MatchReason::Speech || h.matched == MatchReason::OnScreenText;
    if (text_reason || frame == frame_moments.end()) h.moment_ms = text->second.t_ms;
    else h.moment_ms = frame->second;
  }
  return ok();
}

}  // namespace kv::index::search
