/*
 * Pins the results of the time helpers: reading date texts and zone offsets, turning a date into
 * Unix seconds, and writing frame counts as timecode. Table cases run in a loop, and an empty
 * optional stands for a refused text or an absent offset. Local-time conversion depends on the
 * process's TZ, so that test sets its own zone first.
 */
#include "media/src/time.h"

#include "media/tests/zone_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kv::media::time {
namespace KV_UNITY_ID {

using test::ZoneGuard;

// Time of day is kept as seconds since midnight: 12:34:56 becomes 43200 + 2040 + 56 = 45296.
LocalDateTime dt(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return LocalDateTime{y, mo, d, h * 3600 + mi * 60 + s};
}

TEST(TimeParse, Shapes) {
  struct Case {
    const char* text;
    std::optional<LocalDateTime> dt;
    // Seconds east of UTC; empty means the text gave no usable offset, which differs from the 0
    // that "Z" gives.
    std::optional<int32_t> offset;
  };
  // A lone hour digit is ignored and leaves midnight, but a full hour without minutes refuses the
  // whole text. Second 60 is read as 59.
  const Case cases[] = {
      {"2021:05:06 12:34:56", dt(2021, 5, 6, 12, 34, 56), std::nullopt},
      {"20210506T123456Z", dt(2021, 5, 6, 12, 34, 56), 0},
      {"2021-05-06T12:34:56.789+02:00", dt(2021, 5, 6, 12, 34, 56), 7200},
      {" 2021-05-06 ", dt(2021, 5, 6, 0, 0, 0), std::nullopt},
      {"2021-05-06 1", dt(2021, 5, 6, 0, 0, 0), std::nullopt},
      {"2021-05-06 12", std::nullopt, std::nullopt},
      {"2021-02-30 10:00", std::nullopt, std::nullopt},
      {"2020-02-29", dt(2020, 2, 29, 0, 0, 0), std::nullopt},
      {"2021-05-06 24:00", std::nullopt, std::nullopt},
      {"2021-05-06 23:59:60", dt(2021, 5, 6, 23, 59, 59), std::nullopt},
      {"2021-05-06 12:34:56 PDT", dt(2021, 5, 6, 12, 34, 56), std::nullopt},
      {"2021_05_06_1234", dt(2021, 5, 6, 12, 34, 0), std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = parse(c.text);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(p.has_value(), c.dt.has_value()) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->dt, *c.dt) << c.text;
    EXPECT_EQ(p->offset, c.offset) << c.text;
  }
}

TEST(TimeParse, Offsets) {
  struct Case {
    const char* text;
    std::optional<int32_t> offset;
  };
  // -0530 is -(5 * 3600 + 30 * 60) = -19800. Hours need two digits, while a lone minute digit is
  // dropped and the hours kept.
  const Case cases[] = {{"Z", 0},         {"z", 0},           {"-0530", -19800}, {"-05:30", -19800},
                        {"+05", 18000},    {"+15:00", std::nullopt}, {"+5", std::nullopt},
                        {"+05:7", 18000},  {"", std::nullopt}, {"+05:60", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_offset(c.text), c.offset) << c.text;
}

TEST(TimeToUnix, RangeAndOffsets) {
  auto p = parse("2021-05-06T12:34:56.789+02:00");
  // 12:34:56 at +02:00 is 10:34:56 UTC; the fraction is dropped.
  EXPECT_EQ(to_unix(p->dt, p->offset), 1620297296);
  EXPECT_EQ(to_unix(dt(2100, 1, 1, 0, 0, 0), 0), 4102444800);
  // Both ends of the range are inclusive: one second past 2100-01-01 gives nothing, as does one
  // before 1900-01-01.
  EXPECT_EQ(to_unix(dt(2100, 1, 1, 0, 0, 1), 0), std::nullopt);
  EXPECT_EQ(to_unix(dt(1900, 1, 1, 0, 0, 0), 0), -2208988800);
  EXPECT_EQ(to_unix(dt(1899, 12, 31, 23, 59, 59), 0), std::nullopt);
}

TEST(TimeToUnix, LocalTimeThroughTheZone) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Summer time: +2.
  EXPECT_EQ(to_unix(dt(2021, 5, 6, 12, 34, 56), std::nullopt), 1620297296);
  // Winter: +1.
  EXPECT_EQ(to_unix(dt(2021, 1, 1, 1, 0, 0), std::nullopt), 1609459200);
  // 02:30 on 31 Oct 2021 happens twice: the earlier instant (still +2).
  EXPECT_EQ(to_unix(dt(2021, 10, 31, 2, 30, 0), std::nullopt), 1635640200);
  // 02:30 on 28 Mar 2021 never happens: read as UTC.
  EXPECT_EQ(to_unix(dt(2021, 3, 28, 2, 30, 0), std::nullopt), 1616898600);
}

TEST(Timecode, Texts) {
  struct Case {
    uint64_t frames;
    uint32_t rate;
    bool drop;
    const char* text;
  };
  // Drop-frame at 30 skips two labels a minute except each tenth: ten minutes hold 18000 - 18 =
  // 17982 frames. Rate 0 counts as one frame per second, and 24 hours wrap to zero.
  const Case cases[] = {
      {17982, 30, true, "00:10:00;00"}, {1800, 30, true, "00:01:00;02"},  {1800, 25, false, "00:01:12:00"},
      {90, 0, false, "00:01:30:00"},    {100, 25, true, "00:00:04;00"},   {90000, 25, false, "01:00:00:00"},
      {107892, 30, true, "01:00:00;00"}, {215784, 60, true, "01:00:00;00"}, {2160000, 25, false, "00:00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(timecode(c.frames, c.rate, c.drop), c.text) << c.frames << "@" << c.rate;
  TimecodeFields f = timecode_fields(90000 + 26, 25, false);
  EXPECT_EQ(f.hours, 1u);
  EXPECT_EQ(f.seconds, 1u);
  EXPECT_EQ(f.frames, 1u);
  // Huge counts never overflow.
  EXPECT_EQ(timecode(UINT64_MAX, 4294967295u, true).size(), 11u);
}

}  // namespace
}  // namespace kv::media::time
