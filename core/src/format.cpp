/*
 * Turns byte sizes into decimal units and groups the digits of counts, with a counted noun built
 * on the grouped count.
 */
#include "core/src/format.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace kv::format {

std::string bytes(uint64_t n) {
  static constexpr std::array<const char*, 6> kUnits = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(n);
  char buf[64];
  if (n <= 999) {
    std::snprintf(buf, sizeof buf, "%.0f B", value);
    return buf;
  }
  size_t unit = 1;
  value /= 1000.0;
  // Stops at the last unit, so larger sizes keep growing in PB. 1,500,000 is divided twice and
  // shown as "1.5 MB".
  while (value >= 1000.0 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, value >= 100.0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string count(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 1234567, before the 2 and the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  std::string out = count(n);
  out += ' ';
  out += n == 1 ? one : many;
  return out;
}

}  // namespace kv::format
