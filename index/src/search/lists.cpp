#include "index/src/search/lists.h"

namespace kv::index::search {

namespace {

std::string order_by(Sort sort, bool terms) {
  switch (sort) {
    case Sort::Relevance:
      if (terms) return "k.r IS NULL, k.r, coalesce(f.captured_at, f.mtime) DESC, f.id DESC";
      [[fallthrough]];
    case Sort::Newest: return "coalesce(f.captured_at, f.mtime) DESC, f.id DESC";
    case Sort::Oldest: return "coalesce(f.captured_at, f.mtime), f.id";
    case Sort::Biggest: return "f.size DESC, f.id";
    case Sort::Smallest: return "f.size, f.id";
    case Sort::Name: return "f.name COLLATE NOCASE, f.parent, f.id";
  }
  return "f.id";
}

}  // namespace

Result<std::vector<std::pair<int64_t, double>>> keyword_ids(db::Connection& conn, const ParsedQuery& q,
                                                            const Conditions& filters, Sort sort, uint64_t limit,
                                                            uint64_t offset) {
  Conditions all = filters;
  add_words(all, q);
  std::string ranking;
  for (const auto& w : q.words) {
    if (w.negated) continue;
    if (!ranking.empty()) ranking += " OR ";
    ranking += fts_phrase(w.text, true);
  }
  const bool terms = !ranking.empty();
  std::string sql;
  if (terms)
    sql += "WITH k AS MATERIALIZED (SELECT rowid AS id, bm25(fts, 10.0, 3.0, 2.0, 2.0) AS r FROM fts "
           "WHERE fts MATCH ?) ";
  sql += "SELECT f.id, ";
  sql += terms ? "coalesce(-k.r, 0)" : "0";
  sql += " FROM files f ";
  if (terms) sql += "LEFT JOIN k ON k.id = f.id ";
  sql += "WHERE " + all.clause() + " ORDER BY " + order_by(sort, terms) + " LIMIT " + std::to_string(limit) +
         " OFFSET " + std::to_string(offset);
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
  int next = 1;
  if (terms) st.bind(next++, ranking);
  bind_all(st, all.values, next);
  std::vector<std::pair<int64_t, double>> out;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    out.emplace_back(st.i64(0), st.f64(1));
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
