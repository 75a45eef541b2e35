/*
 * Checks how recognised tokens become timed segments. The table test feeds raw results to
 * segments(), which joins tokens into words and words into phrases, and compares text, times and
 * confidence. The second test hands ready-made words straight to split_long, which cuts phrases
 * longer than 15 s. Input times are in seconds and output times in whole milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "speech/src/speech.h"

namespace kv::speech::segment {
namespace KV_UNITY_ID {

using std::nullopt;

Token tok(std::string text, std::optional<double> start, std::optional<double> end,
          std::optional<double> conf = nullopt) {
  return {std::move(text), start, end, conf};
}

// Has no time or text of its own, so what comes out can only stem from the tokens.
RawResult words(std::vector<Token> tokens) { return {nullopt, nullopt, "", std::move(tokens)}; }

Segment seg(std::string text, uint64_t start, uint64_t end, std::optional<float> conf = nullopt) {
  return {std::move(text), conf, start, end};
}

struct Case {
  const char* name;
  std::vector<RawResult> results;
  std::vector<Segment> want;
};

TEST(Segments, Table) {
  const double nan = std::nan("");
  // Some rows worked out: "cd" starts 0.005 s after "ab" ends and joins it, while "ef" starts 0.02
  // s later and is a new word, though without a blank the text still reads "abcdef". A joined word
  // keeps its first token's confidence, so 0.9 is left out and (0.5 + 0.2) / 2 gives 0.35. A NaN
  // start counts as untimed. 0.0625 s is 62.5 ms and becomes 63; an end before its start is raised
  // to the start. Equal starts sort by end.
  std::vector<Case> cases{
      {"a comma glued to its word, a blank starting the next",
       {words({tok(" Hello", 0.0, 0.4), tok(",", 0.4, 0.45), tok(" world", 0.5, 0.9)})},
       {seg("Hello, world", 0, 900)}},
      {"glued within 0.01 s, a new word at 0.02 s",
       {words({tok("ab", 0.0, 1.0, 0.5), tok("cd", 1.005, 1.5, 0.9), tok("ef", 1.52, 2.0, 0.2)})},
       {seg("abcdef", 0, 2000, 0.35f)}},  // two Words: the mean of 0.5 and 0.2
      {"a blank token is carried to the next word",
       {words({tok("one", 0.0, 0.5), tok(" ", 0.5, 0.5), tok("two", 0.5, 1.0)})},
       {seg("one two", 0, 1000)}},
      {"untimed tokens join the last word, or wait for the first one",
       {words({tok("pre", nullopt, nullopt), tok("fix", 0.0, 0.5), tok("ed", nan, 1.0), tok(" end", 0.6, 1.0)})},
       {seg("prefixed end", 0, 1000)}},
      {"a pause of 1.5 s ends a phrase; 1.49 s does not",
       {words({tok(" a", 0.0, 1.0), tok(" b", 2.5, 3.0), tok(" c", 4.49, 5.0)})},
       {seg("a", 0, 1000), seg("b c", 2500, 5000)}},
      {"sentence ends, through closing marks but not through blanks",
       {words({tok(" Yes.\u201D", 0.0, 1.0), tok(" No. ", 1.1, 2.0), tok(" Maybe", 2.1, 3.0)})},
       {seg("Yes.\u201D", 0, 1000), seg("No. Maybe", 1100, 3000)}},
      {"times: negative start, rounding halves up, end before start",
       {words({tok(" x", -0.2, 0.0625)}), {0.5, 0.4, "late", {}}},
       {seg("x", 0, 63), seg("late", 500, 500)}},
      {"a result without words gives its text when timed",
       {{1.0, 2.0, "  whole   text ", {}}, {1.0, nullopt, "no end", {}}, {nullopt, nullopt, "untimed", {}}},
       {seg("whole text", 1000, 2000)}},
      {"untimed tokens alone give the result's time and their own text",
       {{3.0, 4.0, "ignored", {tok("tok", nullopt, nullopt), tok("ens", nullopt, nullopt)}}},
       {seg("tokens", 3000, 4000)}},
      {"results out of order come out sorted",
       {{5.0, 6.0, "second", {}}, {1.0, 2.0, "first", {}}, {1.0, 1.5, "shorter", {}}},
       {seg("shorter", 1000, 1500), seg("first", 1000, 2000), seg("second", 5000, 6000)}},
      {"nothing usable", {{nullopt, nullopt, "text", {}}, words({tok("  ", 0.0, 1.0)})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = segments(c.results);
    // Ends the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].text);
      EXPECT_EQ(got[i].start_ms, c.want[i].start_ms);
      EXPECT_EQ(got[i].end_ms, c.want[i].end_ms);
      ASSERT_EQ(got[i].confidence.has_value(), c.want[i].confidence.has_value());
      if (got[i].confidence) {
        EXPECT_FLOAT_EQ(*got[i].confidence, *c.want[i].confidence);
      }
    }
  }
}

// Words a second apart, each 0.5 s long, from `from` to `to` seconds.
std::vector<Word> spaced(int from, int to) {
  // `to` is left out: spaced(0, 16) ends with w15, at 15.5 s. The pauses are all 0.5 s, so none of
  // them stands out as a place to split.
  std::vector<Word> w;
  for (int i = from; i < to; ++i) w.push_back({nullopt, " w" + std::to_string(i), double(i), i + 0.5});
  return w;
}

TEST(Segments, LongPhrasesSplit) {
  {
    // Exactly 15 s stays whole.
    std::vector<Word> w{{nullopt, "a", 0.0, 1.0}, {nullopt, " b", 14.0, 15.0}};
    // The 13 s pause between the two words doesn't split them either: a phrase within the limit is
    // left alone.
    std::vector<Segment> out;
    split_long(w, out);
    ASSERT_EQ(out.size(), 1u);
  }
  {
    // 15.1 s splits at the midpoint, or at a comma near it.
    std::vector<Word> w = spaced(0, 16);  // 0 to 15.5 s
    std::vector<Segment> out;
    split_long(w, out);
    ASSERT_EQ(out.size(), 2u);
    // The middle of 0 to 15.5 s is 7.75 s, which falls in the pause between w7, ending at 7.5 s,
    // and w8, starting at 8 s.
    EXPECT_EQ(out[1].start_ms, 8000u);
    w[5].text += ",";
    // Emptied so that the count below covers the second call alone.
    out.clear();
    split_long(w, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].start_ms, 6000u);  // the comma outweighs the distance from the middle
    EXPECT_EQ(out[0].text, "w0 w1 w2 w3 w4 w5,");
  }
  {
    // A long pause wins over the middle; halves longer than 15 s split again.
    std::vector<Word> w = spaced(0, 40);
    std::vector<Segment> out;
    split_long(w, out);
    // Two pieces of at most 15 s cover 30 s, so 39.5 s needs three or more.
    ASSERT_GE(out.size(), 3u);
    for (const Segment& s : out) EXPECT_LE(s.end_ms - s.start_ms, 15000u);
    EXPECT_EQ(out.front().start_ms, 0u);
    EXPECT_EQ(out.back().end_ms, 39500u);
  }
  {
    // Equal scores: the later boundary.
    std::vector<Word> w{{nullopt, "a", 0.0, 10.0}, {nullopt, " b", 10.0, 10.0}, {nullopt, " c", 10.0, 20.0}};
    std::vector<Segment> out;
    split_long(w, out);
    ASSERT_EQ(out.size(), 2u);
    // Both boundaries lie at 10 s, the exact middle, with no pause at either, so only the rule for
    // ties decides between "a" and "a b".
    EXPECT_EQ(out[0].text, "a b");
  }
}

}  // namespace
}  // namespace kv::speech::segment
