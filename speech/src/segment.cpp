/*
 * Turns the recogniser's raw results into timed transcript segments. Each result is first reduced
 * to words, gluing token fragments together and falling back to the result's own text and times
 * when no token is usable. The words are then cut into phrases at pauses and sentence ends, and a
 * phrase that is too long is halved recursively at its best-scoring word boundary. Results are
 * handled independently, so a segment does not span two of them; only the final sort looks across
 * all of them.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/unicode.h"
#include "speech/src/speech.h"

namespace kv::speech::segment {

namespace {

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

bool starts_with_space(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return unicode::is_white_space(unicode::next_code_point(s, i));
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(unicode::next_code_point(s, i));
  return out;
}

// Walks back over closing quotes and brackets to the first other character, so a word like done.")
// still ends a sentence. Text made up only of closing marks does not.
bool ends_sentence(std::string_view text) {
  static constexpr char32_t kClosing[] = {U'\u2019', U'\u201D', U'"', U'\'', U')', U']', U'\u00BB'};
  static constexpr char32_t kEnds[] = {U'.', U'?', U'!', U'\u2026', U'\u3002', U'\uFF1F', U'\uFF01'};
  std::vector<char32_t> cps = code_points(text);
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
    if (std::find(std::begin(kClosing), std::end(kClosing), *it) != std::end(kClosing)) continue;
    return std::find(std::begin(kEnds), std::end(kEnds), *it) != std::end(kEnds);
  }
  return false;
}

bool ends_clause(std::string_view text) {
  static constexpr char32_t kMarks[] = {U',', U':', U';', U'-', U'\u3001', U'\uFF0C', U'\u2013', U'\u2014'};
  std::vector<char32_t> cps = code_points(unicode::trim_end(text));
  return !cps.empty() && std::find(std::begin(kMarks), std::end(kMarks), cps.back()) != std::end(kMarks);
}

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// Seconds as whole milliseconds, halves away from zero, negative as 0, saturating.
uint64_t to_ms(double seconds) {
  double ms = std::round(std::max(seconds, 0.0) * 1000.0);
  // std::max hands back its first argument when that is NaN, so NaN reaches this test; converting
  // it to an integer would be undefined.
  if (!(ms == ms)) return 0;
  // The literal becomes 2^64 as a double, the first value that no longer fits.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(ms);
}

// Needs from < to. Texts are joined without a separator, so word breaks come from the white space
// inside them, and each run of it shrinks to one blank. Confidence is the mean over the words that
// have one, and stays unset if none does.
Segment make_segment(const std::vector<Word>& words, size_t from, size_t to) {
  std::string joined;
  double sum = 0;
  size_t count = 0;
  for (size_t i = from; i < to; ++i) {
    joined += words[i].text;
    if (words[i].confidence) {
      sum += *words[i].confidence;
      ++count;
    }
  }
  Segment s;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) s.text += (s.text.empty() ? "" : " ") + piece;
    piece.clear();
  };
  for (size_t i = 0; i < joined.size();) {
    size_t at = i;
    char32_t c = unicode::next_code_point(joined, i);
    if (unicode::is_white_space(c)) flush();
    else piece.append(joined, at, i - at);
  }
  flush();
  if (count > 0) s.confidence = float(sum / double(count));
  s.start_ms = to_ms(words[from].start);
  // Words keep the reply's order, not time order, so the last one may end before the first one
  // starts.
  s.end_ms = std::max(to_ms(words[to - 1].end), s.start_ms);
  return s;
}

// Needs from < to. The cut lies strictly inside the range, so both halves are non-empty and the
// recursion ends; a single word is kept whole however long it lasts.
void split_range(const std::vector<Word>& words, size_t from, size_t to, std::vector<Segment>& out) {
  const double span = words[to - 1].end - words[from].start;
  if (to - from == 1 || span <= 15.0) {
    out.push_back(make_segment(words, from, to));
    return;
  }
  const double mid = words[from].start + span / 2;
  size_t best = from + 1;
  double best_score = -std::numeric_limits<double>::infinity();
  for (size_t k = from + 1; k < to; ++k) {
    double gap = std::min(std::max(words[k].start - words[k - 1].end, 0.0), 2.0);
    // A pause counts up to 2 points, a clause mark 0.6, and distance from the middle costs 1.5 per
    // full span. In a phrase from 0 to 20 s, a cut at 8 s after a comma scores 0.6 - 0.15 = 0.45,
    // and loses to a 0.5 s pause at 10 s. Ties go to the later cut.
    double score = gap + (ends_clause(words[k - 1].text) ? 0.6 : 0.0) - 1.5 * std::fabs(words[k].start - mid) / span;
    if (score >= best_score) {
      best_score = score;
      best = k;
    }
  }
  split_range(words, from, best, out);
  split_range(words, best, to, out);
}

// The Words of one result.
std::vector<Word> words_of(const RawResult& r) {
  std::vector<Word> words;
  std::string candidate = r.text;
  if (!r.words.empty()) {
    std::string pending;
    for (const Token& t : r.words) {
      if (finite(t.start) && finite(t.end)) {
        std::string text = pending + t.text;
        pending.clear();
        if (blank(text)) {
          // A blank token gives up its times, but its white space is held for the next timed
          // token, where it marks the start of a new word.
          pending = std::move(text);
          continue;
        }
        // A fragment with no leading space that starts within 10 ms of the previous end continues
        // that word: " trans" at 1.0-1.4 and "cribe" at 1.405-1.8 become one word at 1.0-1.8, with
        // the first fragment's confidence.
        if (!words.empty() && !starts_with_space(text) && *t.start <= words.back().end + 0.01) {
          words.back().text += text;
          words.back().end = std::max(words.back().end, *t.end);
        } else {
          words.push_back({t.confidence, std::move(text), *t.start, std::max(*t.end, *t.start)});
        }
      } else if (!words.empty()) {
        // Untimed text, such as punctuation, joins the word before it; with no word yet, it waits
        // for the first timed one.
        words.back().text += t.text;
      } else {
        pending += t.text;
      }
    }
    if (!words.empty()) {
      if (!blank(pending)) words.back().text += pending;
      return words;
    }
    // No token gave a timed word, so their joined text replaces the result's own and takes the
    // result's times. Without finite times there, the result is dropped.
    candidate.clear();
    for (const Token& t : r.words) candidate += t.text;
  }
  if (finite(r.start) && finite(r.end) && !blank(candidate)) {
    words.push_back({std::nullopt, candidate, *r.start, std::max(*r.end, *r.start)});
  }
  return words;
}

}  // namespace

void split_long(const std::vector<Word>& words, std::vector<Segment>& out) {
  // split_range reads the first and last word, so an empty list must stop here.
  if (!words.empty()) split_range(words, 0, words.size(), out);
}

std::vector<Segment> segments(const std::vector<RawResult>& results) {
  std::vector<Segment> out;
  for (const RawResult& r : results) {
    std::vector<Word> words = words_of(r);
    size_t from = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      bool last = i + 1 == words.size();
      // Testing last first keeps words[i + 1] in bounds. A word ending at 4.0 s is cut from one
      // starting at 5.5 s, but not from one at 5.4 s unless it ends a sentence.
      if (last || words[i + 1].start - words[i].end >= 1.5 || ends_sentence(words[i].text)) {
        split_range(words, from, i + 1, out);
        from = i + 1;
      }
    }
  }
  std::erase_if(out, [](const Segment& s) { return s.text.empty(); });
  // Being stable, the sort leaves segments with equal times in reply order.
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
  return out;
}

}  // namespace kv::speech::segment
