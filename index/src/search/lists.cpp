#include "index/src/search/lists.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "index/src/search/rank.h"
#include "index/src/search/snippet.h"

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

// The column weights of the keyword ranking: name, folder, metadata words, tag words.
const std::vector<double> kWeights = {10.0, 3.0, 2.0, 2.0};

// Up to this many ranking phrases the matches are ranked in one pass, holding a term per
// phrase and match; more are ranked by kv_bm25 row by row.
constexpr size_t kOnePassPhrases = 8;

// A rank shared by fewer files is never read in date order.
constexpr uint64_t kDateWalkRank = 256;

// A word matching at least one file in this many is common enough that files read in
// date order soon fill a page.
constexpr int64_t kCommonWord = 64;

// A ranked file checked by reading its row costs about as much as this many entries of
// an index read in order: fewer once its page is mapped, far more the first time. Once
// the ranked files read by id without filling the page cost what listing a quarter
// of all files from an index would, the files passing the filters are listed, when one
// index answers them alone, and ranked files outside that list are passed over unread.
// Filters passing more than a quarter of all files aren't listed.
constexpr uint64_t kEntriesPerRead = 32;

// The ranked matches of one search, in a buffer kept by the thread between searches
// (up to a few million matches): filling pages the process has touched already is far
// cheaper than fresh ones. A second buffer on the thread at once is its own.
class Buffer {
 public:
  Buffer() : held_(kept()), matches(held_.busy ? own_ : held_.matches) {
    owner_ = !held_.busy;
    held_.busy = true;
    matches.clear();
  }
  ~Buffer() {
    if (!owner_) return;
    matches.clear();
    if (matches.capacity() > (size_t{1} << 22)) std::vector<RankedMatch>().swap(matches);
    held_.busy = false;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

 private:
  struct Held {
    std::vector<RankedMatch> matches;
    bool busy = false;
  };
  static Held& kept() {
    thread_local Held held;
    return held;
  }
  Held& held_;
  std::vector<RankedMatch> own_;
  bool owner_ = false;

 public:
  std::vector<RankedMatch>& matches;
};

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

// The files passing `conds`, as a bit per id, when SQLite finds them in one index
// without reading the files' rows (kind and extension filters) and there are at most
// `most` of them; nothing otherwise. Such a list reads the index's pages in order, where
// checking the ranked files one by one reads a page of the files table for each.
Result<std::optional<std::vector<bool>>> passing_ids(db::Connection& conn, const Conditions& conds,
                                                     uint64_t most) {
  const std::string sql = "SELECT f.id FROM files f WHERE " + conds.clause();
  {
    KV_TRY(db::Stmt plan, db::Stmt::prepare(conn, "EXPLAIN QUERY PLAN " + sql));
    int steps = 0;
    bool covered = false;
    for (;;) {
      KV_TRY(bool row, plan.step());
      if (!row) break;
      ++steps;
      covered = plan.text(3).rfind("SEARCH f USING COVERING INDEX ", 0) == 0;
    }
    if (steps != 1 || !covered) return std::optional<std::vector<bool>>();
  }
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql + " LIMIT " + std::to_string(most + 1)));
  bind_all(st, conds.values);
  std::vector<bool> passing;
  for (uint64_t n = 0;; ++n) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    if (n == most) return std::optional<std::vector<bool>>();
    // Ids far apart (or below zero) would want too many bits: such a list isn't made.
    const int64_t id = st.i64(0);
    if (id < 0 || static_cast<uint64_t>(id) >= 64 * (most + 1024)) return std::optional<std::vector<bool>>();
    const auto bit = static_cast<size_t>(id);
    if (bit >= passing.size()) passing.resize(std::max(bit + 1, 2 * passing.size()));
    passing[bit] = true;
  }
  return std::optional<std::vector<bool>>(std::move(passing));
}

// The page of the ranked matches passing the conditions, best rank first, then newest,
// then highest id; gives how many ranked matches pass when the page isn't full. The
// matches are ranked in one pass and their file rows read in rank order, a few thousand
// at a time and every file of a rank in the same read, until those passing fill the
// page: files whose rank can't reach the page are never read. A match holding every one
// of the `phrases` ranking phrases passes its positive words already and is checked
// against `matched` (the filters and negated words); the others are checked against
// `all` conditions, and only those ranked within the page.
Result<uint64_t> best_ranked(db::Connection& conn, const std::string& ranking, size_t phrases,
                             const Conditions& matched, const Conditions& all, uint64_t limit, uint64_t offset,
                             IdScores& out) {
  using Match = RankedMatch;
  auto by_rank = [](const Match& a, const Match& b) { return a.r != b.r ? a.r < b.r : a.id < b.id; };
  const int64_t every = phrases < 62 ? (int64_t{1} << phrases) - 1 : -1;
  Buffer buffer;
  std::vector<Match>& ranks = buffer.matches;
  int64_t files = 0;  // rows of fts, when the one pass counted them
  if (phrases <= kOnePassPhrases) {
    KV_CHECK(rank_matches(conn, ranking, kWeights, ranks, &files));
  } else {
    // One phrase is in every match: its mask isn't worth a call per row.
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("SELECT rowid, kv_bm25(fts, 10.0, 3.0, 2.0, 2.0), ") +
                                                    (phrases == 1 ? "1" : "kv_phrases(fts)") +
                                                    " FROM fts WHERE fts MATCH ?"));
    st.bind(1, ranking);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      ranks.push_back({st.i64(0), st.f64(1), st.i64(2) == every});
    }
  }
  // ranks[0, sorted) are the best, in order; the rest are put in order only as the page
  // reaches them: a page wants the best few of what may be a quarter of all files.
  size_t sorted = 0;
  auto rank_at = [&](size_t i) -> const Match& {
    if (i >= sorted) {
      const size_t to = std::min(ranks.size(), std::max({i + 1, 4 * sorted, size_t{1024}}));
      if (to < ranks.size()) std::nth_element(ranks.begin() + sorted, ranks.begin() + to, ranks.end(), by_rank);
      std::sort(ranks.begin() + sorted, ranks.begin() + to, by_rank);
      sorted = to;
    }
    return ranks[i];
  };
  // The end of the files sharing the rank of file `at`. A rank shared by many files is
  // gathered from the unordered rest in one pass, rather than by ordering ever more of it.
  auto rank_group_end = [&](size_t at) {
    const double r = rank_at(at).r;
    size_t end = at + 1;
    while (end < sorted && ranks[end].r == r) ++end;
    if (end == sorted && sorted < ranks.size()) {
      // Every file not in order yet ranks at least as low as those in order.
      auto rest = std::partition(ranks.begin() + static_cast<std::ptrdiff_t>(sorted), ranks.end(),
                                 [&](const Match& m) { return m.r == r; });
      std::sort(ranks.begin() + static_cast<std::ptrdiff_t>(sorted), rest, by_rank);
      sorted = static_cast<size_t>(rest - ranks.begin());
      end = sorted;
    }
    return end;
  };
  struct Found {
    double r;
    int64_t taken;
    int64_t id;
  };
  std::vector<Found> found;
  std::unordered_map<int64_t, double> rank_of;
  // The files of `ids` passing `conds`, with their ranks from rank_of.
  auto check = [&](const std::vector<int64_t>& ids, const Conditions& conds) -> Status {
    if (ids.empty()) return ok();
    // The ids come as one bound text, in order: thousands of them written into the
    // statement cost more to compile than the rows cost to read.
    std::vector<int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT f.id, coalesce(f.captured_at, f.mtime) FROM json_each(?1) j "
                                                "CROSS JOIN files f ON f.id = j.value WHERE " + conds.clause()));
    st.bind(1, "[" + id_list(sorted) + "]");
    bind_all(st, conds.values, 2);
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) return ok();
      found.push_back({rank_of.at(st.i64(0)), st.i64(1), st.i64(0)});
    }
  };
  auto by_page_order = [](const Found& a, const Found& b) {
    if (a.r != b.r) return a.r < b.r;
    if (a.taken != b.taken) return a.taken > b.taken;
    return a.id > b.id;
  };
  const uint64_t want = offset + limit;
  std::vector<Match> pending;  // read matches lacking some phrase, not checked yet
  // The first files of one rank passing `matched`, newest first, until `need` of them are
  // found: files are read in date order (files_taken), each kept when it is one of the
  // rank's. A rank shared by a good part of all files (a camera's numbering, say) finds
  // its newest in a few rows per file wanted, where reading every one of its rows for the
  // date would read them all. When the rows read pass twice the rank's own count (filters
  // passing few of its files) the files not reached yet are read by id instead.
  auto newest_of_rank = [&](size_t from, size_t to, uint64_t need) -> Status {
    std::vector<int64_t> members;
    for (size_t i = from; i < to; ++i) {
      const Match& m = rank_at(i);
      rank_of.emplace(m.id, m.r);
      if (m.whole) members.push_back(m.id);
      else pending.push_back(m);
    }
    if (members.empty()) return ok();
    std::sort(members.begin(), members.end());
    std::vector<bool> reached(members.size());
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "SELECT id FROM files INDEXED BY files_taken "
                                                "ORDER BY coalesce(captured_at, mtime) DESC, id DESC"));
    const size_t before = found.size();
    const uint64_t most = 2 * static_cast<uint64_t>(members.size());
    uint64_t read = 0;
    size_t chunk = static_cast<size_t>(need);
    std::vector<int64_t> ids;
    bool more = true;
    while (found.size() - before < need) {
      KV_TRY(more, st.step());
      if (more) {
        ++read;
        auto at = std::lower_bound(members.begin(), members.end(), st.i64(0));
        if (at != members.end() && *at == st.i64(0)) {
          reached[static_cast<size_t>(at - members.begin())] = true;
          ids.push_back(*at);
        }
      }
      if (ids.size() >= chunk || !more || read >= most) {
        KV_CHECK(check(ids, matched));
        ids.clear();
        chunk *= 2;
        if (!more || read >= most) break;
      }
    }
    if (!more || found.size() - before >= need) return ok();
    for (size_t i = 0; i < members.size(); ++i) {
      if (!reached[i]) ids.push_back(members[i]);
    }
    return check(ids, matched);
  };
  // The files passing `matched`, once listed: a ranked file outside it passes neither
  // `matched` nor `all`.
  std::optional<std::vector<bool>> passing;
  bool listed = matched.clauses.empty() || files <= 0;
  uint64_t read_by_id = 0;
  auto may_pass = [&](int64_t id) {
    return !passing || (id >= 0 && static_cast<uint64_t>(id) < passing->size() && (*passing)[static_cast<size_t>(id)]);
  };
  size_t next = 0;
  size_t batch = static_cast<size_t>(std::max<uint64_t>(want * 4, 256));
  while (next < ranks.size() && found.size() < want) {
    // Whole ranks up to the batch's size; a rank worth reading in date order (its files
    // squared pass four times the files wanted times all files) on its own.
    const uint64_t need = want - found.size();
    size_t end = next;
    bool alone = false;
    while (end < ranks.size() && (end == next || end < next + batch)) {
      const size_t rank_end = rank_group_end(end);
      const uint64_t shared = rank_end - end;
      if (files > 0 && shared >= kDateWalkRank && shared * shared >= 4 * need * static_cast<uint64_t>(files)) {
        alone = end == next;
        if (alone) end = rank_end;
        break;
      }
      end = rank_end;
    }
    if (alone) {
      KV_CHECK(newest_of_rank(next, end, need));
      next = end;
      continue;
    }
    // The batch is read a few thousand files at a time, whole ranks each, and stops at
    // the end of the rank that fills the page.
    const size_t piece = static_cast<size_t>(std::max<uint64_t>(want * 16, 1024));
    std::vector<int64_t> ids;
    for (size_t i = next; i < end;) {
      const size_t first = i;
      const double r = rank_at(i).r;
      for (; i < end && (i == first || rank_at(i).r == r); ++i) {
        const Match& m = rank_at(i);
        if (!may_pass(m.id)) continue;
        rank_of.emplace(m.id, m.r);
        if (m.whole) ids.push_back(m.id);
        else pending.push_back(m);
      }
      if (ids.size() >= piece || i == end) {
        KV_CHECK(check(ids, matched));
        read_by_id += ids.size();
        ids.clear();
        if (found.size() >= want) {
          end = i;
        } else if (!listed && read_by_id * kEntriesPerRead >= static_cast<uint64_t>(files) / 4) {
          listed = true;
          KV_TRY(passing, passing_ids(conn, matched, static_cast<uint64_t>(files) / 4));
        }
      }
    }
    next = end;
    batch *= 4;
  }
  // The others can only reach the page by ranking at most as well as its last file.
  std::sort(found.begin(), found.end(), by_page_order);
  std::vector<int64_t> ids;
  for (const auto& m : pending) {
    if (found.size() < want || m.r <= found[want - 1].r) ids.push_back(m.id);
  }
  if (!ids.empty()) {
    KV_CHECK(check(ids, all));
    std::sort(found.begin(), found.end(), by_page_order);
  }
  for (uint64_t i = offset; i < found.size() && out.size() < limit; ++i) out.emplace_back(found[i].id, -found[i].r);
  return static_cast<uint64_t>(found.size());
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
  std::set<std::string> positive;
  size_t phrases = 0;
  for (const auto& w : q.words) {
    if (w.negated) continue;
    if (!ranking.empty()) ranking += " OR ";
    ranking += fts_phrase(w.text, true);
    positive.insert(w.text);
    ++phrases;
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
  // A file the one positive word ranks has that word's match already: its condition
  // (a second full-text match and a name substring search) only costs.
  Conditions ranked_conds = filters;
  if (positive.size() == 1) add_negated_words(ranked_conds, q);
  else ranked_conds = all;
  const std::string ranked_arm =
      std::string("SELECT f.id AS id, -k.r AS score, k.r AS r, ") + kSortColumns +
      " FROM k JOIN files f ON f.id = k.id WHERE " + ranked_conds.clause();
  const std::string unranked_arm = std::string("SELECT f.id AS id, 0 AS score, NULL AS r, ") + kSortColumns +
                                   " FROM files f WHERE " + where + " AND f.id NOT IN (SELECT id FROM k)";
  const std::string with_k =
      "WITH k AS MATERIALIZED (SELECT rowid AS id, kv_bm25(fts, 10.0, 3.0, 2.0, 2.0) AS r FROM fts WHERE fts MATCH ?) ";
  if ((sort == Sort::Newest || sort == Sort::Oldest) && filters.clauses.empty() && phrases <= kOnePassPhrases) {
    // A word found in many files: the files are read in date order until the page is
    // full, the matches kept aside for the scores. Ranking every match on its file row,
    // then sorting them all, reads far more rows than a page. Not with filters, which
    // may pass too few of the files read in order.
    int64_t rows = 0;
    Buffer buffer;
    std::vector<RankedMatch>& matches = buffer.matches;
    KV_CHECK(rank_matches(conn, ranking, kWeights, matches, &rows));
    if (!matches.empty() && static_cast<int64_t>(matches.size()) * kCommonWord >= rows) {
      std::unordered_map<int64_t, double> rank_of;
      rank_of.reserve(matches.size());
      for (const auto& m : matches) rank_of.emplace(m.id, m.r);
      KV_TRY(db::Stmt st, db::Stmt::prepare(conn, std::string("SELECT f.id, 0, ") + kSortColumns +
                                                      " FROM files f INDEXED BY files_taken WHERE " + where +
                                                      " ORDER BY " + order_by(sort) + limit_clause(limit, offset)));
      bind_all(st, all.values);
      KV_CHECK(collect(st, out));
      for (auto& [id, score] : out) {
        auto found = rank_of.find(id);
        if (found != rank_of.end()) score = -found->second;
      }
      return out;
    }
  }
  if (sort != Sort::Relevance) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, with_k + "SELECT id, score FROM (" + ranked_arm + " UNION ALL " +
                                                    unranked_arm + ") ORDER BY " + order_by(sort) +
                                                    limit_clause(limit, offset)));
    st.bind(1, ranking);
    bind_all(st, all.values, bind_all(st, ranked_conds.values, 2));
    KV_CHECK(collect(st, out));
    return out;
  }
  // Relevance: every ranked file comes before every unranked one, so the unranked are
  // only read when the ranked ones run out before the page ends.
  Conditions matched = filters;
  add_negated_words(matched, q);
  KV_TRY(uint64_t ranked, best_ranked(conn, ranking, phrases, matched, all, limit, offset, out));
  if (out.size() < limit) {
    KV_TRY(db::Stmt st, db::Stmt::prepare(conn, "WITH k AS MATERIALIZED (SELECT rowid AS id FROM fts WHERE fts MATCH ?) "
                                                "SELECT id, score FROM (" + unranked_arm +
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
  auto snippet_st = db::Stmt::prepare(conn, std::string("SELECT ") + kSnippetCall +
                                                ", text FROM fts_text WHERE fts_text MATCH ?1 AND rowid = ?2");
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
      if (row.ok() && *row && !st.is_null(0)) h.snippet = shown_snippet(st.text(1), st.text(0));
      st.reset();
    }
    bool text_reason = h.matched == MatchReason::Speech || h.matched == MatchReason::OnScreenText;
    if (text_reason || frame == frame_moments.end()) h.moment_ms = text->second.t_ms;
    else h.moment_ms = frame->second;
  }
  return ok();
}

}  // namespace kv::index::search
