/*
 * Checks, repairs, trims, cuts and changes the case of UTF-8 text with ICU. Offsets are in bytes
 * throughout, and `next_code_point` is the step that several of the loops share. Ill-formed bytes
 * read as U+FFFD instead of failing. `peer_words` chains three of the functions to make a foreign
 * text fit for a line of our own.
 */
#include "core/src/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace kv::unicode {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t len = bytes.size();
  size_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t len = bytes.size();
  size_t i = 0;
  while (i < len) {
    size_t start = i;
    UChar32 c;
    // U8_NEXT skips one maximal ill-formed subsequence when it reports an error.
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      // U+FFFD in UTF-8. It takes three bytes, so the result can outgrow the input: a, 0xFF, b
      // turns from 3 bytes into 5.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, i - start);
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// `i` must be below the text's size. It moves on by at least one byte even when the bytes are
// ill-formed, so loops built on it come to an end.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t len = text.size();
  UChar32 c;
  U8_NEXT(s, i, len, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
  // Set for surrogates and for values above U+10FFFF, which have no UTF-8 form.
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The result is a view into `text`, as with the other trims, so it must not outlive the caller's
// bytes.
std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    char32_t c = next_code_point(text, j);
    if (!is_white_space(c)) break;
    i = j;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the previous code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    char32_t c = next_code_point(text, j);
    // If decoding from `start` doesn't end exactly at `end`, the tail is ill-formed and stays.
    // With "a" and U+3000 (E3 80 80), `start` goes from 3 back to 1, `j` comes out as 4, and the
    // space is cut.
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {
std::string map_case(std::string_view text, bool lower) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : from_utf8_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  if (lower) {
    u.toLower(icu::Locale::getRoot());
  } else {
    u.toUpper(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, true); }
std::string to_upper(std::string_view text) { return map_case(text, false); }

// Widens a byte range outwards to word boundaries: in "hello world", 2 to 8 becomes 0 to 11. An
// empty range inside a word grows to that word.
std::pair<size_t, size_t> whole_words(std::string_view text, size_t from, size_t to) {
  // `to` is limited first and `from` then by it, so a reversed range such as 9 to 4 becomes 4 to
  // 4.
  to = std::min(to, text.size());
  from = std::min(from, to);
  UErrorCode status = U_ZERO_ERROR;
  // Over the UTF-8 itself: the iterator's offsets are byte offsets.
  std::unique_ptr<UText, UText* (*)(UText*)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
  std::unique_ptr<UBreakIterator, void (*)(UBreakIterator*)> words(ubrk_open(UBRK_WORD, "", nullptr, 0, &status),
                                                                   ubrk_close);
  // ICU calls do nothing once `status` holds a failure, so one check covers both opens. The range
  // then comes back limited but not widened.
  if (U_FAILURE(status)) return {from, to};
  ubrk_setUText(words.get(), ut.get(), &status);
  if (U_FAILURE(status)) return {from, to};
  const auto at = [](size_t n) { return static_cast<int32_t>(n); };
  if (!ubrk_isBoundary(words.get(), at(from))) {
    int32_t start = ubrk_preceding(words.get(), at(from));
    if (start != UBRK_DONE) from = static_cast<size_t>(start);
  }
  // Not a boundary: the iterator now stands at the next one.
  if (!ubrk_isBoundary(words.get(), at(to))) {
    int32_t end = ubrk_current(words.get());
    to = end == UBRK_DONE ? text.size() : static_cast<size_t>(end);
  }
  return {from, to};
}

// Makes one line of the text: "a\r\n\tb" becomes "a b". Other control and format characters, such
// as those that override text direction, are dropped.
std::string without_controls(std::string_view text) {
  const std::string valid = from_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  size_t i = 0;
  while (i < valid.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(valid, i);
    const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    // Tested first, because the joiners are format characters and would be dropped below; some
    // scripts and joined emoji need them.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL)) {
      out.append(valid, start, i - start);
    } else if (type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
               (type == U_CONTROL_CHAR && is_white_space(c))) {
      // A line break in a line of its own: one space, however many breaks.
      if (out.empty() || out.back() != ' ') out += ' ';
    } else if (type != U_CONTROL_CHAR && type != U_FORMAT_CHAR) {
      out.append(valid, start, i - start);
    }
  }
  return std::string(trim(out));
}

// Counts characters as a reader sees them, so a letter and its combining accent are never parted.
// With `most` 3, "abcd" sets `keep` to 2 and gives "ab…", the ellipsis being the third.
std::string cut_whole(std::string_view text, size_t most) {
  UErrorCode status = U_ZERO_ERROR;
  // Over the UTF-8 itself: the iterator's offsets are byte offsets.
  std::unique_ptr<UText, UText* (*)(UText*)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
  std::unique_ptr<UBreakIterator, void (*)(UBreakIterator*)> characters(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
  if (U_SUCCESS(status)) ubrk_setUText(characters.get(), ut.get(), &status);
  size_t keep = 0;  // where the first `most` - 1 characters end
  size_t seen = 0;
  for (size_t at = 0;;) {
    if (U_SUCCESS(status)) {
      const int32_t next = ubrk_next(characters.get());
      if (next == UBRK_DONE) break;
      at = static_cast<size_t>(next);
    } else {
      // Without the break rules, code points are the characters.
      if (at >= text.size()) break;
      next_code_point(text, at);
    }
    // One character past the limit settles it, so a long text isn't walked to its end.
    if (++seen > most) break;
    if (seen + 1 == most) keep = at;
  }
  if (seen <= most) return std::string(text);
  return std::string(text.substr(0, keep)) + "\u2026";
}

// U+2068 and U+2069 isolate the text's direction, so right-to-left words inside can't reorder what
// stands around them. An empty text stays empty.
std::string isolated(std::string_view text) {
  if (text.empty()) return std::string();
  return "\u2068" + std::string(text) + "\u2069";
}

// The order matters: `without_controls` would strip the isolating marks, and a cut after them
// could lose the closing one.
std::string peer_words(std::string_view text, size_t most) { return isolated(cut_whole(without_controls(text), most)); }

}  // namespace kv::unicode
