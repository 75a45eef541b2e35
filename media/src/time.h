#pragma once
// Lenient date parsing for the many shapes media files write, Unix time through
// the system's time zone, and SMPTE timecodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::media::time {

struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  uint32_t secs = 0;  // since midnight
  bool operator==(const LocalDateTime&) const = default;
};

struct Parsed {
  LocalDateTime dt;
  std::optional<int32_t> offset;  // seconds east of UTC
};

std::optional<Parsed> parse(std::string_view text);
std::optional<int32_t> parse_offset(std::string_view text);
// Unix seconds from 1900-01-01 to 2100-01-01 inclusive; without an offset the
// date-time is local time of the system's current zone.
std::optional<int64_t> to_unix(const LocalDateTime& dt, std::optional<int32_t> offset);

struct TimecodeFields {
  uint64_t hours = 0, minutes = 0, seconds = 0, frames = 0;
};
TimecodeFields timecode_fields(uint64_t frames, uint32_t rate, bool drop_frame);
std::string timecode(uint64_t frames, uint32_t rate, bool drop_frame);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

}  // namespace kv::media::time
