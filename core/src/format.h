#pragma once
// The wording of every size and count the program shows: decimal units, English,
// independent of the user's locale.

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::format {

// Bytes in decimal units: "512 B", "1.5 KB", "123 MB"; one decimal below 100, none
// from 100 upwards; "PB" is the last unit.
std::string bytes(uint64_t n);

// Decimal digits with a comma between groups of three: "1,234,567".
std::string count(uint64_t n);

// A count and its noun, said of one or of many: "1 file", "2 files", "1,234 people".
std::string counted(uint64_t n, std::string_view one, std::string_view many);

}  // namespace kv::format
