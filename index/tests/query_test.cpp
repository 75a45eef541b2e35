/*
 * Checks how search text becomes words, filters and a sort order, and how the single-value parsers
 * read numbers, pixel sizes, byte sizes, durations and dates. The table test runs each query
 * through the parser, flattens the result into one line with a helper and compares that line with
 * the expected one, so a case shows the whole outcome at once. The value parsers are called
 * directly through function pointers. Nothing here touches a catalogue or keeps state between
 * cases.
 */
#include <gtest/gtest.h>

#include "index/src/search/query.h"

namespace kv::index {
namespace KV_UNITY_ID {

using query::parse_query;

// Writes words first, then filters, then the sort, whatever their order in the query: "Kind:Video
// x1:y" gives "w[x1:y] f0[video,]". A leading "-" marks a negated word or filter.
std::string describe(const ParsedQuery& q) {
  std::string out;
  for (const auto& w : q.words) out += (w.negated ? "-w[" : "w[") + w.text + "] ";
  for (const auto& [f, neg] : q.filters) {
    // Variants and comparison operators print as their enum numbers, so reordering either enum
    // changes the expected strings below.
    out += (neg ? "-f" : "f") + std::to_string(static_cast<int>(f.variant)) + "[";
    for (auto k : f.kinds) out += std::string(media::kind_text(k)) + ",";
    if (f.raw) out += "raw,";
    // The brackets around each item keep empty ones visible: "on:a,,b" prints <a><><b>.
    for (const auto& l : f.list) out += "<" + l + ">";
    out += f.text;
    if (f.is_cmp()) {
      char buf[80];
      // Ten significant digits keep ten-digit epoch seconds such as 1709251200 whole; the default
      // six would print them rounded, in exponent form.
      std::snprintf(buf, sizeof buf, "%d:%.10g", static_cast<int>(f.cmp.op), f.cmp.value);
      out += buf;
      if (f.cmp.op == Cmp::Range) {
        std::snprintf(buf, sizeof buf, "..%.10g", f.cmp.high);
        out += buf;
      }
    }
    if (f.variant == Filter::Online) out += f.yes ? "yes" : "no";
    out += "] ";
  }
  if (q.sort) out += "sort" + std::to_string(static_cast<int>(*q.sort)) + " ";
  // Every part ends with a space, so the last one is cut. An empty query has none, and pop_back on
  // an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// A known key whose value can't be read is kept as a plain word, not dropped or reported:
// "size:big" becomes w[size:big]. Key and value matching ignores case where the cases mix it, as
// in "IS:.Doc".
TEST(QueryParse, TokensWordsAndFilters) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  // Some values are widened on the way. A bare w:1080 becomes "at least 1920" (operator 2, as for
  // >=), while w:=1080 stays exactly 1080. Dates become a start and an end one day, month or year
  // later, in UTC seconds; 2024-02-30 rolls over to 1 March, 1709251200..1709337600. Size units
  // are decimal even when spelt KiB, so 10KiB is 10000.
  const Case cases[] = {
      {"", ""},
      {"   ,.! -- ", ""},
      {"\"red car\"", "w[red car]"},
      {"\u201Cred car\u201D", "w[red car]"},
      {"\u201Dred car\"", "w[red car]"},
      {"a \"b c d", "w[a] w[b c d]"},
      {"\"\" x", "w[x]"},
      {"tab\tand\u00A0nbsp\u3000ideo", "w[tab] w[and] w[nbsp] w[ideo]"},
      {"- -is:video --x", "-w[-x] -f0[video,]"},
      {"Kind:Video x1:y", "w[x1:y] f0[video,]"},
      {"is:photo,raw", "f0[image,raw_image,raw_image,raw,]"},
      {"is:car type:, IS:.Doc", "w[is:car] f0[] f0[document,]"},
      {"\"on:My Drive\" on:a,,b", "f2[<My Drive>] f2[<a><><b>]"},
      {"\"ext:.JPG, Raw ,\" ext:,", "f1[<jpg><raw>] f1[]"},
      {"sort:new sort:size", "sort3"},
      {"sort:fast -sort:name", "w[sort:fast] sort5"},
      {"fps:23.976..24 fps:..24 iso:>=800", "w[fps:..24] f13[5:23.976..24] f12[2:800]"},
      {"w:1080 w:=1080 h:1080 h:4k", "w[h:4k] f14[2:1920] f14[0:1080] f15[0:1080]"},
      {"w:>=4k res:4k..8k w:720..1080 res:<hd", "f14[2:3840] f16[5:3840..7680] f14[5:720..1080] f16[3:1280]"},
      {"date:2024-02-30 date:1899", "w[date:1899] f19[5:1709251200..1709337600]"},
      {"after:2023 before:2023 taken:2024/12", "f19[2:1672531200] f19[3:1672531200] f19[5:1733011200..1735689600]"},
      {"date:+2024.1.1 date:2024-1-2-3 date:2024-13 date:2201", "w[date:2024-1-2-3] w[date:2024-13] w[date:2201] "
                                                              "f19[5:1704067200..1704153600]"},
      {"size:1.5gb size:>2g size:big size:10KiB", "w[size:big] f18[0:1500000000] f18[1:2000000000] f18[0:10000]"},
      {"dur:1:30 dur:90s dur:500ms dur:1h30m dur:2m30 dur:1:02:03", "w[dur:500ms] f17[0:90] f17[0:90] f17[0:5400] "
                                                                    "f17[0:150] f17[0:3723]"},
      {"iso:inf iso:nan iso:1e3 iso:+5 iso:-5", "w[iso:inf] w[iso:nan] f12[0:1000] f12[0:5] f12[0:-5]"},
      {"online:YES -online:off online:maybe", "w[online:maybe] f20[yes] -f20[no]"},
      {"tag:\u00C9t\u00C9 cam:Canon -cam:sony in:/Photos/2024", "f9[\u00E9t\u00E9] f5[Canon] -f5[sony] f3[/Photos/2024]"},
      {"said:hello text:stop name:IMG lens:50 codec:h264 format:mov", "f10[hello] f11[stop] f4[IMG] f6[50] f7[h264] "
                                                                      "f8[mov]"},
      {"a:b:c :x y: 9:z", "w[a:b:c] w[:x] w[y:] w[9:z]"},
      {"-:)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_query(c.text)), c.parsed) << c.text;
}

// Negated words stay out of the positive text, and a quoted phrase stays one entry.
TEST(QueryParse, PositiveTextAndKinds) {
  auto q = parse_query("red -car \"blue sky\"");
  EXPECT_EQ(q.positive_text(), (std::vector<std::string>{"red", "blue sky"}));
  // Takes the exact stored spelling: "Video" with a capital falls back to Other, although the
  // query parser accepts Kind:Video.
  EXPECT_EQ(kind_from_str("raw_image"), MediaKind::RawImage);
  EXPECT_EQ(kind_from_str("Video"), MediaKind::Other);
}

TEST(QueryParse, HostileTextNeverFails) {
  std::string big(100 * 1024, 'x');
  big[5000] = ' ';
  // The NUL lands inside the first word. Two words in the result show that it neither splits that
  // word nor ends the text early.
  big[7] = '\0';
  auto q = parse_query(big);
  EXPECT_EQ(q.words.size(), 2u);
  // The explicit length 8 takes in the literal's closing NUL after its seven bytes. Neither the
  // invalid bytes nor the NUL may produce a word.
  auto bad = parse_query(std::string("\xff\xfe ok \xc3", 8));
  ASSERT_EQ(bad.words.size(), 1u);
  EXPECT_EQ(bad.words[0].text, "ok");
}

TEST(ValueParsers, NumbersPixelsSizesDurations) {
  struct Case {
    ValueParser parser;
    const char* text;
    ValueParse::Kind kind;
    double value;
  };
  // A number too large for a double (1e999) is refused instead of becoming infinity, and a unit
  // without a number ("kb", "h") is refused too.
  const Case cases[] = {
      {query::parse_number, " 12.5 ", ValueParse::Plain, 12.5},
      {query::parse_number, "1e999", ValueParse::None, 0},
      {query::parse_number, "", ValueParse::None, 0},
      {query::parse_number, "0x10", ValueParse::None, 0},
      {query::parse_pixels, "FHD", ValueParse::Named, 1920},
      {query::parse_pixels, "dci2k", ValueParse::Named, 2048},
      {query::parse_pixels, "1000", ValueParse::Plain, 1000},
      {query::parse_size, "1.5gb", ValueParse::Plain, 1.5e9},
      {query::parse_size, "3tib", ValueParse::Plain, 3e12},
      {query::parse_size, "1.2.3", ValueParse::None, 0},
      {query::parse_size, "kb", ValueParse::None, 0},
      {query::parse_size, "5x", ValueParse::None, 0},
      {query::parse_duration, "1h", ValueParse::Plain, 3600},
      {query::parse_duration, "h", ValueParse::None, 0},
      {query::parse_duration, "1:x", ValueParse::None, 0},
      {query::parse_duration, "", ValueParse::None, 0},
  };
  for (const auto& c : cases) {
    ValueParse v = c.parser(c.text);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    // Rows that expect None carry 0 only as a filler, so the value isn't compared for them.
    if (v.kind != ValueParse::None) {
      EXPECT_DOUBLE_EQ(v.value, c.value) << c.text;
    }
  }
  // The second value is the first moment after the day: 1735603200 + 86400 = 1735689600, which is
  // already 1 January 2025.
  auto day = query::parse_date("2024-12-31");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->first, 1735603200);
  EXPECT_EQ(day->second, 1735689600);
  // Day 30 in February rolls over, but a day above 31 or a month of 0 is refused.
  EXPECT_FALSE(query::parse_date("2024-02-32"));
  EXPECT_FALSE(query::parse_date("2024-0"));
}

}  // namespace
}  // namespace kv::index
