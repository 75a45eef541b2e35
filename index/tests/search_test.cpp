/*
 * Checks search at three levels. The clause builder, rank fusion and hit sorting are called
 * directly with small hand-made input; the SearchIndex tests send whole queries through the
 * fixture's eleven files; and the keyword list is compared with a simple SQL statement on a large
 * generated catalogue. The paging tests share one method: read the full list once, read it again
 * in small pages, and require both to be equal, which fails if a file is repeated, lost or moved
 * between requests.
 */
#include <gtest/gtest.h>

#include "index/src/search/conditions.h"
#include "index/src/search/search.h"
#include "index/src/search/synthetic.h"
#include "index/src/search/vectors.h"
#include "index/tests/search_fixture.h"

namespace kv::index {
namespace KV_UNITY_ID {

using Set = std::set<std::string>;
using testing::SearchIndex;

TEST(SearchConditions, ClauseTextsAndValues) {
  // Parses the text and collects only its filters; bare words are added separately by add_words,
  // tested further down.
  auto conds = [](const std::string& text, const search::OnlineDrives& online = {}) {
    Conditions c;
    search::add_filters(c, query::parse_query(text), online);
    return c;
  };
  // With no conditions the clause is the constant 1, which is true for each row, so a caller can
  // always put it after WHERE.
  EXPECT_EQ(conds("").clause(), "1");
  auto raw = conds("is:raw");
  EXPECT_EQ(raw.clause(), "(f.kind IN (?) OR f.ext IN (?,?,?,?,?))");
  EXPECT_EQ(raw.values, (std::vector<SqlValue>{std::string("raw_image"), std::string("braw"), std::string("r3d"),
                                               std::string("ari"), std::string("arx"), std::string("crm")}));
  // A list holding nothing but empty items adds no condition, instead of one that matches nothing.
  EXPECT_EQ(conds("is:,").clause(), "1");
  auto on = conds("on:backup,Archive");
  // Each listed drive is compared with three columns, name and volume id without regard to case
  // and key exactly, so two drives bind 2 x 3 = 6 values.
  EXPECT_EQ(on.clause(), "f.drive_id IN (SELECT id FROM drives WHERE name = ? COLLATE NOCASE OR volume_id = ? "
                         "COLLATE NOCASE OR key = ? OR name = ? COLLATE NOCASE OR volume_id = ? COLLATE NOCASE "
                         "OR key = ?)");
  EXPECT_EQ(on.values.size(), 6u);
  // No drive is online here, so the IN list is empty and false, and its negation lets every file
  // through. The coalesce turns a NULL into 0 first, because NOT NULL would be NULL and drop the
  // row.
  EXPECT_EQ(conds("online:no").clause(), "NOT coalesce((f.drive_id IN ()), 0)");
  // The minus and the "no" cancel out, which leaves the plain list of online drive ids.
  EXPECT_EQ(conds("-online:no", {{3, Drive{}}, {7, Drive{}}}).clause(), "f.drive_id IN (3,7)");
  // A bare frame rate means half a frame either way, so 30 also finds 29.97.
  EXPECT_EQ(conds("fps:30").values, (std::vector<SqlValue>{29.5, 30.5}));
  Conditions words;
  ParsedQuery q;
  q.words = {Word{"ab", false}, Word{"say\"x", false}};
  search::add_words(words, q);
  ASSERT_EQ(words.clauses.size(), 2u);
  EXPECT_EQ(words.clauses[0].find("fts_name"), std::string::npos);  // two letters: no substring look-up
  EXPECT_NE(words.clauses[1].find("fts_name"), std::string::npos);
  // The quote inside the word is doubled and the whole put in quotes, so FTS5 reads it as text and
  // not as syntax. The word is bound once with a star, as a prefix, and once without.
  EXPECT_EQ(std::get<std::string>(words.values[2]), "\"say\"\"x\"*");
  EXPECT_EQ(std::get<std::string>(words.values[3]), "\"say\"\"x\"");
}

TEST_F(SearchIndex, FiltersMatchTheRightFiles) {
  struct Case {
    const char* query;
    Set names;
  };
  // Some rows depend on details. The leading slash in in:/Photos/2024 ties the match to the
  // drive's root, so c.jpg under Old is left out, yet 2024-old still matches as a prefix. The
  // signs _ and % are literal, not LIKE wildcards. Negated filters keep files whose column is
  // unset: clip.braw has no camera and passes -cam:canon. A bare w:1080 is a minimum and admits
  // widths 1920, 3840 and 6000, while h:1080 leaves out heights 2160 and 4000. Repeated codec:
  // terms must all match, so h26 and 4 together pick h264.
  const Case cases[] = {
      {"in:/Photos/2024", {"red car.jpg", "b.jpg"}},
      {"in:2024", {"red car.jpg", "b.jpg", "c.jpg"}},
      {"name:_100%", {"report_100%.pdf"}},
      {"name:%", {"report_100%.pdf"}},
      {"cam:canon", {"red car.jpg"}},
      {"-cam:canon is:video", {"holiday.mp4", "talk.mov", "clip.braw"}},
      {"is:raw", {"clip.braw"}},
      {"ext:MP4,.mov", {"holiday.mp4", "talk.mov"}},
      {"w:1080", {"red car.jpg", "holiday.mp4", "talk.mov"}},
      {"w:=1920", {"holiday.mp4"}},
      {"res:>=4k", {"red car.jpg", "talk.mov"}},
      {"h:1080", {"holiday.mp4"}},
      {"fps:30", {"holiday.mp4"}},
      {"fps:23.976..24.5", {"talk.mov"}},
      {"dur:1:15", {"holiday.mp4"}},
      {"dur:>1h", {"song.mp3"}},
      {"codec:h26 codec:4", {"holiday.mp4"}},
      {"codec:mp3", {"song.mp3"}},
      {"format:mp4", {"holiday.mp4"}},
      {"size:2", {"beach.jpg"}},
      {"date:2024-01-01", {"red car.jpg"}},
      {"before:2023", {"beach.jpg"}},
      {"on:uuid-backup", {"beach.jpg"}},
      {"on:CARD is:audio", {"song.mp3"}},
      {"online:no", {"beach.jpg"}},
      {"-online:no is:audio", {"song.mp3"}},
      {"tag:SUNSET", {"beach.jpg"}},
      {"said:budg", {"talk.mov"}},
      {"text:stop", {"IMG_0042.JPG"}},
      {"-said:budget is:video", {"holiday.mp4", "clip.braw"}},
      {"red", {"red car.jpg"}},
      {"red -car", {}},
      {"\"red car\"", {"red car.jpg"}},
      {"olida", {"holiday.mp4"}},
      {"budget", {"talk.mov", "IMG_0042.JPG"}},
      {"canon", {"red car.jpg"}},
      {"photos -2024", {"scarlet sedan.jpg"}},
  };
  // Compared as sets, so order plays no part here; the ranking and sorting tests cover it.
  for (const auto& c : cases) EXPECT_EQ(name_set(c.query), c.names) << c.query;
}

TEST_F(SearchIndex, KeywordRankingScoresAndReasons) {
  // A name match outweighs a folder match; a substring found only in a name comes
  // last with score 0.
  sql("UPDATE files SET meta_words = 'photos' WHERE name = 'song.mp3'");
  // At least three hits are required first, so that the order check below has pairs to compare.
  auto r = run("photos");
  ASSERT_GE(r.hits.size(), 3u);
  EXPECT_GT(r.hits[0].score, 0);
  for (size_t i = 1; i < r.hits.size(); ++i) EXPECT_LE(r.hits[i].score, r.hits[i - 1].score);
  auto sub = run("olida");
  ASSERT_EQ(sub.hits.size(), 1u);
  // The letters "olida" occur only inside "holiday" and begin no word, so there is no rank to turn
  // into a score.
  EXPECT_EQ(sub.hits[0].score, 0);
  EXPECT_EQ(sub.hits[0].matched, MatchReason::Keyword);
  // Filters only: the newest first, reason "filter", score 0.
  auto filt = run("is:image");
  ASSERT_GE(filt.hits.size(), 3u);
  EXPECT_EQ(filt.hits[0].name, "red car.jpg");  // its capture time is the newest
  EXPECT_EQ(filt.hits[0].matched, MatchReason::Filter);
  for (size_t i = 1; i < filt.hits.size(); ++i) {
    // The sort key is the capture time if there is one, otherwise the modification time.
    auto t = [](const SearchHit& h) { return h.captured_at.value_or(h.mtime); };
    EXPECT_GE(t(filt.hits[i - 1]), t(filt.hits[i]));
  }
  // The sort is given in the query text while the option stays at Relevance. The limit of 2 must
  // be applied after sorting, or other images could fill the page.
  EXPECT_EQ(names(run("is:image sort:name", SearchMode::Keyword, 2)),
            (std::vector<std::string>{"b.jpg", "beach.jpg"}));
  EXPECT_EQ(names(run("is:video", SearchMode::Keyword, 1, 0, Sort::Oldest)),
            (std::vector<std::string>{"holiday.mp4"}));
}

TEST_F(SearchIndex, TextMatchesGiveSnippetsMomentsAndReasons) {
  auto r = run("budget", SearchMode::Auto);
  ASSERT_EQ(r.hits.size(), 2u);
  const SearchHit* talk = nullptr;
  const SearchHit* img = nullptr;
  // Picks the pointer by name, as the order of the two hits isn't fixed here. Both point into
  // r.hits, so r must stay unchanged while they are used.
  for (const auto& h : r.hits) (h.name == "talk.mov" ? talk : img) = &h;
  ASSERT_TRUE(talk && img);
  EXPECT_EQ(talk->matched, MatchReason::Speech);
  EXPECT_EQ(talk->moment_ms, 9000u);  // the shorter text matches better
  EXPECT_EQ(talk->snippet, "the **budget** is approved");
  EXPECT_EQ(img->matched, MatchReason::OnScreenText);
  // The recognised text row has NULL times, so the hit carries no moment.
  EXPECT_FALSE(img->moment_ms);
  EXPECT_EQ(img->snippet, "STOP sign on a **budget** street");
  // The text filter gets its own list and a snippet even with another sort.
  auto said = run("said:quarterly sort:name", SearchMode::Auto);
  ASSERT_EQ(said.hits.size(), 1u);
  EXPECT_EQ(said.hits[0].snippet, "welcome to the **quarterly** budget meeting");
  // Only the row starting at 5000 holds "quarterly", so the moment follows the matching row and
  // not simply the file: the same file gave 9000 for "budget".
  EXPECT_EQ(said.hits[0].moment_ms, 5000u);
}

// A snippet holds whole words, and no quote or bracket whose partner its cut left out;
// what the text itself leaves unpaired stays as it is.
TEST_F(SearchIndex, SnippetsAreCutAtWholeWordsWithTheirQuotesPaired) {
  struct Case {
    const char* text;
    const char* query;
    const char* snippet;
  };
  // In the first text the cut starts at 120, after the opening quote, so the closing quote behind
  // "euros" is dropped too. In the second the end is cut before the closing bracket, so the
  // opening one goes. In the third the cut falls before 1,250.00, which stays in one piece. The
  // last two texts fit whole: the lone inch sign after 12 stays because the text itself leaves it
  // unpaired, and the quotes around "budget" stay as a pair.
  const Case cases[] = {
      {"Receipt \u201cSummer Festival weekend pass for two adults with parking and camping Total due: 120 "
       "euros\u201d thank you",
       "euros", "\u2026120 **euros** thank you"},
      {"Total due (120 euros for the weekend pass of two adults with parking camping and breakfast) thanks",
       "euros", "Total due 120 **euros** for the weekend pass of two adults with parking camping and breakfast\u2026"},
      {"Deposit of 1,250.00 paid on arrival for the weekend pass of two adults with parking camping and euros",
       "euros", "\u20261,250.00 paid on arrival for the weekend pass of two adults with parking camping and **euros**"},
      {"It was a 12\u201d screen for 99 euros", "euros", "It was a 12\u201d screen for 99 **euros**"},
      {"the \u201cbudget\u201d is 120 euros", "euros", "the \u201cbudget\u201d is 120 **euros**"},
  };
  for (const auto& c : cases) {
    // The fixture has a single row from this source, so each round replaces the text of the round
    // before. The text is pasted into the statement and must not contain a single quote.
    sql("UPDATE texts SET text = '" + std::string(c.text) + "' WHERE source = 'ocr'");
    auto r = run(c.query, SearchMode::Auto);
    ASSERT_EQ(r.hits.size(), 1u) << c.text;
    // A missing snippet shows up as "(none)" in the failure message instead of ending in an error
    // on an empty optional.
    EXPECT_EQ(r.hits[0].snippet.value_or("(none)"), c.snippet) << c.text;
  }
}

TEST_F(SearchIndex, LimitsPagingAndStableOrder) {
  // A limit of 0 is raised to 1, so the page still holds one hit.
  EXPECT_EQ(run("is:image", SearchMode::Keyword, 0).hits.size(), 1u);
  // An empty query lists the whole catalogue: ten files on Card and one on Backup.
  EXPECT_EQ(run("", SearchMode::Keyword, 50000).hits.size(), 11u);
  auto model = std::make_shared<FakeEmbedder>();
  // From here on the queries in Auto mode have a model to work with, and three images get vectors,
  // so the paging below also covers lists of mixed origin.
  idx->set_embedder(model);
  embed("red car.jpg", "red car", *model);
  embed("scarlet sedan.jpg", "red sedan", *model);
  embed("beach.jpg", "sunny beach", *model);
  for (const char* q : {"red", "photos", "budget", "red sedan", "is:image", "", "jpg sort:name"}) {
    auto all = names(run(q, SearchMode::Auto, 100));
    std::vector<std::string> paged;
    // Runs past the end on purpose. With 4 hits the offsets are 0, 2 and 4, with 5 hits they are
    // 0, 2, 4 and 6; the last page must be empty and add nothing.
    for (uint64_t off = 0; off < all.size() + 2; off += 2) {
      auto page = names(run(q, SearchMode::Auto, 2, off));
      paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, all) << q;
  }
  // An offset far beyond the last hit is no error, just an empty page.
  EXPECT_TRUE(run("red", SearchMode::Keyword, 50, 1'000'000'000'000).hits.empty());
}

// Keyword pages cross from the files ranked in fts to those found only inside a name
// ("car" in "scarlet") or a recognised text, one at a time, in every sort.
TEST_F(SearchIndex, KeywordPagesCrossFromRankedToUnrankedFiles) {
  EXPECT_EQ(names(run("car", SearchMode::Keyword, 50)), (std::vector<std::string>{"red car.jpg", "scarlet sedan.jpg"}));
  EXPECT_EQ(names(run("car sort:name", SearchMode::Keyword, 50)),
            (std::vector<std::string>{"red car.jpg", "scarlet sedan.jpg"}));
  // Taken (2024) beats modified (2023) for the red car.
  EXPECT_EQ(names(run("car sort:old", SearchMode::Keyword, 50)),
            (std::vector<std::string>{"scarlet sedan.jpg", "red car.jpg"}));
  EXPECT_EQ(names(run("car sort:new", SearchMode::Keyword, 50)),
            (std::vector<std::string>{"red car.jpg", "scarlet sedan.jpg"}));
  for (const char* q : {"car", "car sort:new", "car sort:size", "photos", "budget", "red -sedan", "jpg car"}) {
    auto all = names(run(q, SearchMode::Keyword, 100));
    std::vector<std::string> paged;
    // Goes one step past the last hit, so the final page must come back empty.
    for (uint64_t off = 0; off < all.size() + 1; ++off) {
      auto page = names(run(q, SearchMode::Keyword, 1, off));
      paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, all) << q;
    // A page that starts at the second hit must equal that slice of the full list. Both ends are
    // clamped to the list's length: with two hits the slice is just the second one, and with one
    // hit it is empty.
    auto middle = names(run(q, SearchMode::Keyword, 3, 1));
    EXPECT_EQ(middle, std::vector<std::string>(all.begin() + std::min<ptrdiff_t>(1, std::ssize(all)),
                                            all.begin() + std::min<ptrdiff_t>(4, std::ssize(all))))
        << q;
  }
}

TEST_F(SearchIndex, UnpluggedDrivesStaySearchable) {
  auto r = run("beach");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_FALSE(r.hits[0].online);
  EXPECT_EQ(r.hits[0].drive, "Backup");
  // The path is relative to the drive's root and has no leading slash, so it doesn't depend on
  // where the drive was mounted.
  EXPECT_EQ(r.hits[0].path, "Archive/beach.jpg");
  // Uses at(0), which throws if there are no hits, where an index in brackets would read past the
  // end.
  EXPECT_TRUE(run("red").hits.at(0).online);
}

TEST_F(SearchIndex, HostileQueriesAnswerWithoutError) {
  std::string big(100 * 1024, 'a');
  // Every seventh character becomes a space, which makes roughly 14,600 words of six letters, so
  // the query is long in words as well as in bytes.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = ' ';
  // The strings with a zero byte are given their length, since a plain literal would end at that
  // byte. Others are broken UTF-8, numbers too large for 64 bits or for a double, and operators of
  // SQL and FTS5. Any of them may find nothing, but none may return an error.
  const std::string hostile[] = {
      "\"", "\"\"\"", "a\" OR \"b", "NEAR(a b)", "a AND b", "a OR", "NOT x", "x*", "^x", "name:*", "col:x",
      "{name}: x", "a + b", "(x", "x)", std::string("nul\0byte", 8), std::string("\0", 1), "'; DROP TABLE files; --",
      "in:/%", "name:\\", "on:' OR 1=1 --", "\xff\xfe", "said:\"", "text:*", "tag:%", big,
      "size:99999999999999999999999999", "date:2200-12-31", "iso:1e308..1e309",
  };
  for (auto mode : {SearchMode::Keyword, SearchMode::Auto}) {
    for (const auto& q : hostile) {
      SearchOptions o;
      o.query = q;
      o.mode = mode;
      // Calls search directly instead of run, so that a failure message shows only the first 40
      // characters of the query.
      auto r = idx->search(o);
      EXPECT_TRUE(r.ok()) << q.substr(0, 40) << ": " << (r.ok() ? "" : r.error().to_string());
    }
  }
  // The eleven files are still there, so no query text was executed as SQL.
  EXPECT_EQ(idx->read([](db::Connection& c) { return testing::count(c, "SELECT count(*) FROM files"); }), 11);
}

// The keyword list against its plain statement (every match ranked, joined to its file,
// filtered and ordered) on a generated catalogue, where a word matches hundreds of files
// with many equal ranks: pages of any size and depth are the same, with filters or none.
TEST(KeywordList, PagesAreThoseOfThePlainStatement) {
  testing::TempDir dir;
  auto idx = Index::open(dir.path() / "index", {});
  ASSERT_TRUE(idx.ok()) << idx.error().to_string();
  synthetic::Options gen;
  gen.files = 3000;
  gen.drives = 2;
  gen.dim = 0;
  ASSERT_TRUE(synthetic::generate(**idx, gen).ok());
  using Page = std::vector<std::pair<int64_t, double>>;
  // The reference answer. Words and filters together choose the files, and the CTE ranks every
  // full-text match. The LEFT JOIN keeps files found by other means, with a NULL rank that sorts
  // last and becomes score 0. FTS5's bm25 is lower for better matches, so ranks sort ascending and
  // are negated into scores.
  auto plain = [](db::Connection& conn, const ParsedQuery& q, const Conditions& filters, Sort sort, uint64_t limit,
                  uint64_t offset) -> Page {
    Conditions all = filters;
    search::add_words(all, q);
    std::string ranking;
    for (const auto& w : q.words) {
      // Negated words are left out of the ranking expression; the clause from add_words alone
      // excludes their files.
      if (!w.negated) ranking += (ranking.empty() ? "" : " OR ") + search::fts_phrase(w.text, true);
    }
    // Each order ends with the file id, so no two rows tie and a page has just one correct
    // content.
    const char* order = sort == Sort::Relevance ? "k.r IS NULL, k.r, coalesce(f.captured_at, f.mtime) DESC, f.id DESC"
                        : sort == Sort::Oldest  ? "coalesce(f.captured_at, f.mtime), f.id"
                                                : "coalesce(f.captured_at, f.mtime) DESC, f.id DESC";
    auto st = db::Stmt::prepare(
        conn, "WITH k AS MATERIALIZED (SELECT rowid AS id, bm25(fts, 10.0, 3.0, 2.0, 2.0) AS r FROM fts WHERE fts "
              "MATCH ?) SELECT f.id, coalesce(-k.r, 0) FROM files f LEFT JOIN k ON k.id = f.id WHERE " +
                  all.clause() + " ORDER BY " + order + " LIMIT " + std::to_string(limit) + " OFFSET " +
                  std::to_string(offset));
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    if (!st.ok()) return {};
    // The MATCH placeholder comes first in the statement, so the filter values are bound from 2
    // on.
    st->bind(1, ranking);
    search::bind_all(*st, all.values, 2);
    Page out;
    while (*st->step()) out.emplace_back(st->i64(0), st->f64(1));
    return out;
  };
  // A rare word first: its few matches are ranked before any token counts are kept.
  const char* queries[] = {"dsc0100",        "beach",           "lisbon beach", "family -wedding",
                           "beach is:photo", "mountain is:raw", "dsc0",         "img_10",
                           "zzzz",           "on:\"Drive 1\" tokyo", "dsc0 is:video", "beach beach",
                           "tokyo -beach ext:mp4", "tie",  "tie name:1",    "tie size:>1",  "tie is:photo", "knot", "weave is:video",
                           "loom is:video", "loom ext:mp4", "loom is:photo", "loom -weave is:video"};
  // Sizes and depths are mixed on purpose: first pages, a page starting at 3, and deep ones. The
  // 3900 "loom" images added further down reach even offset 3000.
  const std::pair<uint64_t, uint64_t> pages[] = {{1, 0}, {5, 0}, {5, 3}, {20, 40}, {50, 0}, {7, 140}, {10, 3000}};
  size_t compared = 0;
  auto compare_all = [&](const std::string& when) {
    for (const char* text : queries) {
      ParsedQuery q = query::parse_query(text);
      Conditions filters;
      search::add_filters(filters, q, {});
      for (Sort sort : {Sort::Relevance, Sort::Newest, Sort::Oldest}) {
        for (const auto& [limit, offset] : pages) {
          (*idx)->read([&](db::Connection& conn) {
            // The ASSERT below leaves only this callback, so the remaining queries and pages are
            // still compared.
            auto got = search::keyword_ids(conn, q, filters, sort, limit, offset);
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            // Ids and scores must both be identical. The scores are compared as exact doubles, so
            // even a rounding difference in computing a rank would fail.
            EXPECT_EQ(*got, plain(conn, q, filters, sort, limit, offset))
                << when << ": " << text << " sort " << static_cast<int>(sort) << " limit " << limit << " offset "
                << offset;
            compared += got->size();
          });
        }
      }
    }
  };
  compare_all("generated");
  EXPECT_GT(compared, 1000u);  // the pages weren't all empty
  // Rows whose word counts change (and new ones) are ranked by their new sizes, not by
  // those read before.
  ASSERT_TRUE((*idx)
                  ->write([](db::Connection& conn) {
                    // The factor 7919 shares no divisor with the moduli, so each file of a group
                    // gets its own mtime, in an order unlike the ids: the first three "tie" files
                    // get 919, 838 and 757. Ranks are spread by name length, as substr appends i %
                    // 13 one-letter words to a "weave" and i % 8 to a "loom". A loom is a video if
                    // i % 40 is 23, and then i % 8 is 7, so all 100 videos are among the 500
                    // longest names, which rank last.
                    return conn.exec("UPDATE files SET tag_words = 'beach sunset beach tokyo' WHERE id % 7 = 0; "
                                     "UPDATE files SET meta_words = '' WHERE id % 5 = 0; "
                                     "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                                     "probe_state, preview_state, embed_state) SELECT drive_id, parent, 'beach ' || "
                                     "name, ext, kind, size, mtime, first_seen, 1, 0, 0 FROM files WHERE id % 11 = 0; "
                                     // Hundreds of files sharing one rank, newest first in no order of their
                                     // ids: a sixth of all files, read in date order for the first pages.
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
                                     "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                                     "probe_state, preview_state, embed_state) SELECT (SELECT min(id) FROM drives), "
                                     "'ties', 'tie ' || i || '.jpg', 'jpg', 'image', 1, (i * 7919) % 1000, 1, 1, 0, 0 "
                                     "FROM n; "
                                     // More files sharing one rank than are put in order at
                                     // first: the rank is still read as one.
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
                                     "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                                     "probe_state, preview_state, embed_state) SELECT (SELECT min(id) FROM drives), "
                                     "'knots', 'knot ' || i || '.jpg', 'jpg', 'image', 1, (i * 7919) % 1300, 1, 1, 0, 0 "
                                     "FROM n; "
                                     // Thirteen ranks of 200 files, one in forty of them a video: a
                                     // page of videos takes several thousand files read.
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) "
                                     "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                                     "probe_state, preview_state, embed_state) SELECT (SELECT min(id) FROM drives), "
                                     "'weaves', 'weave ' || i || substr(' a b c d e f g h i j k l', 1, 2 * (i % 13)) || "
                                     "iif(i % 40 = 0, '.mp4', '.jpg'), iif(i % 40 = 0, 'mp4', 'jpg'), "
                                     "iif(i % 40 = 0, 'video', 'image'), 1, (i * 7919) % 2600, 1, 1, 0, 0 FROM n; "
                                     // Seven ranks of 500 photos, then one where a file in five is a
                                     // video: past the first thousands read by id, the videos are
                                     // listed from an index and the photos passed over unread.
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                                     "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                                     "probe_state, preview_state, embed_state) SELECT (SELECT min(id) FROM drives), "
                                     "'looms', 'loom ' || i || substr(' a b c d e f g', 1, 2 * (i % 8)) || "
                                     "iif(i % 40 = 23, '.mp4', '.jpg'), "
                                     "iif(i % 40 = 23, 'mp4', 'jpg'), "
                                     "iif(i % 40 = 23, 'video', 'image'), 1, (i * 7919) % 4000, 1, 1, 0, 0 "
                                     "FROM n");
                  })
                  .ok());
  // Runs the same queries on the index that is already open, so anything it kept from the first
  // pass would show up as a difference.
  compare_all("changed");
}

TEST(RankFusion, ScoresReasonsAndOrder) {
  TextHitMap texts;
  // File 30's hit has a moment and true as its last field and must come out as Speech; file 40's
  // has neither and must come out as OnScreenText.
  texts[30] = TextHit{1000, "q", 30, 1, true};
  texts[40] = TextHit{std::nullopt, "q", 40, 2, false};
  auto fused = search::fuse_lists({{List::Keyword, {10, 30, 20}},
                                   {List::Semantic, {50, 60, 10}},
                                   {List::Text, {30, 40}}},
                                  texts);
  std::map<int64_t, Ranked> by_id;
  for (const auto& r : fused) by_id[r.file_id] = r;
  // Each list adds 1 / (61 + position), counted from 0. File 10 is first in the keyword list and
  // third in the semantic one, so it gets 1/61 + 1/63, about 0.0323.
  EXPECT_DOUBLE_EQ(by_id[10].score, 1.0 / 61 + 1.0 / 63);
  EXPECT_EQ(by_id[10].reason, MatchReason::Both);
  // The list with the better position gives the reason.
  EXPECT_EQ(by_id[30].reason, MatchReason::Speech);  // keyword rank 1, text rank 0
  EXPECT_EQ(by_id[40].reason, MatchReason::OnScreenText);
  EXPECT_EQ(by_id[20].reason, MatchReason::Keyword);
  EXPECT_EQ(by_id[50].reason, MatchReason::Semantic);
  // Equal scores: the keyword hit before the semantic one, semantic ones by id.
  auto tie = search::fuse_lists({{List::Semantic, {7, 5}}, {List::Keyword, {9}}, {List::Semantic, {5}}}, {});
  std::vector<int64_t> order;
  for (const auto& r : tie) order.push_back(r.file_id);
  // File 5 gets 1/62 + 1/61 from its two lists and leads. Files 9 and 7 both have 1/61, so the
  // keyword hit 9 goes ahead although its list was passed later.
  EXPECT_EQ(order, (std::vector<int64_t>{5, 9, 7}));
  auto equal = search::fuse_lists({{List::Semantic, {8}}, {List::Semantic, {3}}}, {});
  // Both score 1/61, and the lower id wins even though the list with 8 was passed first.
  EXPECT_EQ(equal[0].file_id, 3);
  // Equal keyword and text ranks: the text reason wins.
  auto same = search::fuse_lists({{List::Keyword, {30}}, {List::Text, {30}}}, texts);
  EXPECT_EQ(same[0].reason, MatchReason::Speech);
}

TEST(HitSorting, OrdersOfEachSort) {
  auto hit = [](int64_t id, std::string name, std::string path, uint64_t size, int64_t mtime,
                std::optional<int64_t> taken) {
    SearchHit h;
    h.id = id;
    h.name = std::move(name);
    h.path = std::move(path);
    h.size = size;
    h.mtime = mtime;
    h.captured_at = taken;
    return h;
  };
  // The values are chosen to tie: files 1 and 4 share a time, 1 and 3 a size, and 2 and 3 a name
  // apart from case. File 2 has the oldest mtime but the newest capture time.
  const std::vector<SearchHit> hits = {hit(1, "b.jpg", "x/b.jpg", 10, 100, std::nullopt),
                                       hit(2, "A.jpg", "y/A.jpg", 30, 50, 300), hit(3, "a.jpg", "a/a.jpg", 10, 200, {}),
                                       hit(4, "\u00C9t\u00E9", "z", 5, 100, {})};
  struct Case {
    Sort sort;
    std::vector<int64_t> ids;
  };
  // Newest uses the times 100, 300, 200 and 100, and puts 4 before 1 on the tie; Oldest is the
  // exact reverse. Both size sorts keep 1 before 3. Name ignores case and then puts a/a.jpg ahead
  // of y/A.jpg, with the accented name after the plain letters. Relevance leaves the given order
  // alone.
  const Case cases[] = {{Sort::Relevance, {1, 2, 3, 4}}, {Sort::Newest, {2, 3, 4, 1}}, {Sort::Oldest, {1, 4, 3, 2}},
                        {Sort::Biggest, {2, 1, 3, 4}},   {Sort::Smallest, {4, 1, 3, 2}}, {Sort::Name, {3, 2, 1, 4}}};
  for (const auto& c : cases) {
    // Sorts a fresh copy each time, so no case starts from the order left by the one before.
    auto h = hits;
    search::sort_hits(h, c.sort);
    std::vector<int64_t> ids;
    for (const auto& x : h) ids.push_back(x.id);
    EXPECT_EQ(ids, c.ids) << static_cast<int>(c.sort);
  }
}

}  // namespace
}  // namespace kv::index
