#pragma once
// A search hit's snippet of the text it matched: SQLite's FTS5 picks the window of tokens
// around the match; the snippet shown is that window at whole words, with no quote or
// bracket whose partner the cut left behind.

#include <string>
#include <string_view>

namespace kv::index::search {

// The snippet() call whose answer `shown_snippet` reads: a matched token between the
// characters 1 and 2, a cut end marked by character 3, at most 16 tokens.
inline constexpr const char* kSnippetCall = "snippet(fts_text, 0, char(1), char(2), char(3), 16)";

// The snippet of `text` whose window FTS5 marked as `cut`: a cut end inside a word moves
// to the word's edge (so the window holds whole words), a quote or bracket whose partner
// lies beyond a cut end is left out, matched tokens stand between "**" and each cut end
// is marked "…". When `cut` is no marked piece of `text`, its marks are only spelled so.
std::string shown_snippet(std::string_view text, std::string_view cut);

}  // namespace kv::index::search
