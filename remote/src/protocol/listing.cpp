/*
 * Sorts a folder listing by precomputed keys, then moves the entries into that order.
 */
#include "remote/src/protocol/listing.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/src/unicode.h"

namespace kv::remote::protocol {

void sort_listing(std::vector<Entry>& entries) {
  // Holds the lower-cased name so that it is computed once per entry, not at each comparison.
  struct Key {
    bool is_dir;
    std::string lower;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    keys.push_back(Key{entries[i].is_dir, kv::unicode::to_lower(entries[i].name), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;  // std::string compares bytes as unsigned
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs in exactly one key, so no entry is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace kv::remote::protocol
