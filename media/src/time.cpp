/*
 * Parses date texts and zone offsets, converts them to Unix seconds and formats frame counts as
 * timecodes. The date parser moves a cursor over the trimmed text and leaves whatever follows the
 * time to the offset parser. Conversion goes through a day count and, when no offset is given,
 * asks the system's time zone which offset applied. The timecode functions are independent of the
 * rest.
 */
#include "media/src/time.h"

#include <ctime>

#include "core/src/unicode.h"

namespace kv::media::time {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sep(char c) { return c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; }

// A cursor over the text. `take` checks nothing, so `digits` must have succeeded for the same
// length first.
struct Parser {
  std::string_view s;
  size_t i = 0;
  bool digits(size_t n) const {
    if (i + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) return false;
    }
    return true;
  }
  unsigned take(size_t n) {
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + unsigned(s[i++] - '0');
    return v;
  }
  void skip_sep() {
    // At most one separator is skipped, and none is needed, so "2024:01:31" and "20240131" both
    // parse.
    if (i < s.size() && is_sep(s[i])) ++i;
  }
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Needs a month from 1 to 12, since it indexes the table directly; `parse` tests the month first
// in the same condition.
unsigned days_in(int y, unsigned m) {
  static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// The zone's offset (seconds east) at Unix time `t`, or none.
std::optional<int64_t> zone_offset(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

constexpr int64_t kMin = -2208988800;
constexpr int64_t kMax = 4102444800;

}  // namespace

// Counts years from March so that the leap day comes last. For 2024-03-01 the era is 5, the year
// within it 24 and the day of year 0, so the day of era is 24 * 365 + 6 = 8766 and the result 5 *
// 146097 + 8766 - 719468 = 19783.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int32_t> parse_offset(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  if (t == "Z" || t == "z") return 0;
  if (t.size() < 3 || (t[0] != '+' && t[0] != '-') || !is_digit(t[1]) || !is_digit(t[2])) {
    return std::nullopt;
  }
  int hours = (t[1] - '0') * 10 + (t[2] - '0');
  size_t i = 3;
  while (i < t.size() && t[i] == ':') ++i;
  int minutes = 0;
  // Minutes count only as two digits, so "+02" is two hours. "-03:30" gives 3 * 3600 + 30 * 60 =
  // 12600, returned as -12600.
  if (i + 1 < t.size() && is_digit(t[i]) && is_digit(t[i + 1])) minutes = (t[i] - '0') * 10 + (t[i + 1] - '0');
  if (hours >= 15 || minutes >= 60) return std::nullopt;
  int32_t off = hours * 3600 + minutes * 60;
  return t[0] == '-' ? -off : off;
}

// A full date is required and the time is optional. "2024:01:31 10:20:30.25+02:00" gives 37230
// seconds since midnight and an offset of 7200.
std::optional<Parsed> parse(std::string_view text) {
  Parser p{unicode::trim(text)};
  if (p.s.size() < 4) return std::nullopt;
  if (!p.digits(4)) return std::nullopt;
  int year = static_cast<int>(p.take(4));
  p.skip_sep();
  if (!p.digits(2)) return std::nullopt;
  unsigned month = p.take(2);
  p.skip_sep();
  if (!p.digits(2)) return std::nullopt;
  unsigned day = p.take(2);
  // This also rejects the all-zero dates of unset clocks.
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return std::nullopt;
  while (p.i < p.s.size() && (p.s[p.i] == ' ' || p.s[p.i] == 'T' || p.s[p.i] == '_')) ++p.i;
  unsigned hour = 0, minute = 0, second = 0;
  if (p.digits(2)) {
    hour = p.take(2);
    p.skip_sep();
    if (!p.digits(2)) return std::nullopt;
    minute = p.take(2);
    p.skip_sep();
    // A leap second of 60 becomes 59.
    if (p.digits(2)) second = std::min(p.take(2), 59u);
    if (p.i < p.s.size() && (p.s[p.i] == '.' || p.s[p.i] == ',')) {
      // The fraction is dropped, but must be stepped over to reach the offset.
      ++p.i;
      while (p.i < p.s.size() && is_digit(p.s[p.i])) ++p.i;
    }
  }
  if (hour > 23 || minute > 59) return std::nullopt;
  while (p.i < p.s.size() && p.s[p.i] == ' ') ++p.i;
  Parsed out;
  out.dt = LocalDateTime{year, month, day, hour * 3600 + minute * 60 + second};
  out.offset = parse_offset(p.s.substr(p.i));
  return out;
}

std::optional<int64_t> to_unix(const LocalDateTime& dt, std::optional<int32_t> offset) {
  int64_t as_utc = days_from_civil(dt.year, dt.month, dt.day) * 86400 + dt.secs;
  int64_t result = as_utc;
  if (offset) {
    // Zones east of UTC are ahead of it: 12:00 at +7200 is 10:00 UTC.
    result = as_utc - *offset;
  } else {
    // localtime_r is not required to load the zone settings itself.
    tzset();
    // Candidate offsets: those in force a little before and after; a local time is
    // valid under an offset when that offset is the one in force at the instant.
    std::optional<int64_t> best;
    for (int64_t probe : {as_utc - 2 * 86400, as_utc, as_utc + 2 * 86400}) {
      std::optional<int64_t> off = zone_offset(probe);
      if (!off) continue;
      int64_t instant = as_utc - *off;
      std::optional<int64_t> at = zone_offset(instant);
      // When clocks go back, a local time occurs twice and both offsets pass; the earlier instant
      // is kept.
      if (at && *at == *off && (!best || instant < *best)) best = instant;
    }
    if (best) result = *best;  // a skipped local time stays read as UTC
  }
  if (result < kMin || result > kMax) return std::nullopt;
  return result;
}

TimecodeFields timecode_fields(uint64_t f, uint32_t rate, bool drop_frame) {
  // Rates 0 and 1 both count as 1, which keeps the divisions below defined.
  uint64_t r = rate < 2 ? 1 : rate;
  // Drop-frame skips numbers, not frames: `d` per minute except each tenth. At rate 30, `d` is 2
  // and ten minutes hold 18000 - 18 = 17982 frames.
  if (drop_frame && r % 30 == 0) {
    uint64_t d = r / 15;
    uint64_t t = r * 600 - 9 * d;
    uint64_t g = f / t;
    uint64_t m = f - g * t;
    f += 9 * d * g;
    // The first minute of a block is full and later ones are `d` shorter. Frame 1800 gives (1800 -
    // 2) / 1798 = 1, so it becomes 1802 and reads 00:01:00;02. The guard keeps the unsigned
    // subtraction from wrapping.
    if (m > d) f += d * ((m - d) / (r * 60 - d));
  }
  TimecodeFields out;
  // Hours wrap to 0 after 23.
  out.hours = f / r / 3600 % 24;
  out.minutes = f / r / 60 % 60;
  out.seconds = f / r % 60;
  out.frames = f % r;
  return out;
}

std::string timecode(uint64_t frames, uint32_t rate, bool drop_frame) {
  TimecodeFields t = timecode_fields(frames, rate, drop_frame);
  auto two = [](uint64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  return two(t.hours) + ":" + two(t.minutes) + ":" + two(t.seconds) + (drop_frame ? ";" : ":") +
         two(t.frames);
}

}  // namespace kv::media::time
