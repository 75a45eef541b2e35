#pragma once
// Unicode text helpers (through ICU): lossy UTF-8, White_Space trimming, full case mapping,
// word boundaries, and a peer's words made safe to show.

#include <string>
#include <string_view>
#include <utility>

namespace kv::unicode {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without White_Space characters at either end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full (not simple) case mappings, locale independent. Invalid input bytes become U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Decodes the code point at `i` (valid UTF-8) and advances `i`; U+FFFD on bad input.
char32_t next_code_point(std::string_view text, size_t& i);
// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// The bytes [from, to) of `text` (valid UTF-8) widened to whole words by ICU's word-break
// rules (root locale): a start inside a word moves back to the word's start, an end inside
// one moves on to its end. Ends already between words stay where they are.
std::pair<size_t, size_t> whole_words(std::string_view text, size_t from, size_t to);

// Words that came from a peer (a sender's reason, a computer's name, a shared item's name),
// made fit to stand among the program's own: ill-formed bytes replaced, control and format
// characters removed (NUL and the direction controls included; the two joiners, which
// emoji and some scripts need, stay), line breaks and tabs made spaces, White_Space
// trimmed at both ends, cut to at most `most` characters as people count them (grapheme
// clusters; a longer text keeps `most` - 1 of them and ends with "…"), and isolated in
// FSI … PDI, so that it takes no direction from the text around it and gives it none.
// Empty when nothing is left.
std::string peer_words(std::string_view text, size_t most);

// The pieces of peer_words: the text without control and format characters (as above),
// the text (valid UTF-8) cut at a whole character, and the text in a run of its own.
std::string without_controls(std::string_view text);
std::string cut_whole(std::string_view text, size_t most);
std::string isolated(std::string_view text);

}  // namespace kv::unicode
