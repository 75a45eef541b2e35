/*
 * Compares the exact text of bytes, count and counted with tables that run from 0 to, for the
 * first two, the largest uint64_t. The rows sit on both sides of the points where the unit, the
 * number of decimals or the grammar changes, so a changed rounding rule shows up as a changed
 * string.
 */
#include "core/src/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace kv::format {
namespace KV_UNITY_ID {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Format, BytesInDecimalUnits) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  // One decimal is shown below 100 of a unit and none from there on: 12345678 gives 12.3 MB,
  // 100000 gives 100 KB. Ties go to even here too, so 100.5 becomes 100 and 101.5 becomes 102. PB
  // is the last unit, which is why kMax runs to five digits.
  const Case cases[] = {
      {0, "0 B"},
      {5, "5 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"},      // the double nearest 1.05 lies above it
      {1250, "1.2 KB"},      // an exact tie goes to the even digit
      {1500, "1.5 KB"},
      {9950, "9.9 KB"},      // the double nearest 9.95 lies below it
      {9999, "10.0 KB"},
      {99949, "99.9 KB"},
      {99950, "100.0 KB"},   // threshold tested before rounding
      {99960, "100.0 KB"},
      {100000, "100 KB"},
      {100500, "100 KB"},
      {101500, "102 KB"},
      {999499, "999 KB"},
      {999500, "1000 KB"},   // the unit never changes after rounding
      {999950, "1000 KB"},
      {1000000, "1.0 MB"},
      {1234567, "1.2 MB"},
      {12345678, "12.3 MB"},
      {999999999, "1000 MB"},
      {1000000000, "1.0 GB"},
      {1000000000000, "1.0 TB"},
      {1000000000000000, "1.0 PB"},
      {1000000000000000000, "1000 PB"},
      {kMax, "18447 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(c.n), c.text) << c.n;
}

TEST(Format, CountsWithThousandsSeparators) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},           {7, "7"},
      {999, "999"},       {1000, "1,000"},
      {12000, "12,000"},  {123456, "123,456"},
      {1234567, "1,234,567"},
      {kMax, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.n), c.text) << c.n;
}

TEST(Format, CountedNounsAgreeWithTheirCount) {
  struct Case {
    uint64_t n;
    const char* one;
    const char* many;
    const char* text;
  };
  // Only 1 takes the singular, so 0 gives "0 files". The caller passes both forms, which lets
  // "people" work, and the number gets the same separators as in count.
  const Case cases[] = {
      {0, "file", "files", "0 files"},
      {1, "byte", "bytes", "1 byte"},
      {2, "byte", "bytes", "2 bytes"},
      {1, "person", "people", "1 person"},
      {3, "person", "people", "3 people"},
      {1234, "drive", "drives", "1,234 drives"},
  };
  for (const auto& c : cases) EXPECT_EQ(counted(c.n, c.one, c.many), c.text) << c.n << " " << c.many;
}

}  // namespace
}  // namespace kv::format
