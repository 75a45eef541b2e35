#pragma once
// The order of a folder listing, shared by the file server and the share-link
// server: folders before everything else, then by the name lower-cased (full Unicode
// mapping) compared byte by byte, a name that is a prefix of another first. The sort
// is stable: entries with equal keys keep the order they came in.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {

void sort_listing(std::vector<Entry>& entries);

// At most `size` elements of `all` from `offset` on; none when the offset is at or past the end.
template <class T>
std::vector<T> page_of(std::vector<T> all, uint64_t offset, size_t size) {
  if (offset >= all.size()) return {};
  auto first = all.begin() + static_cast<std::ptrdiff_t>(offset);
  auto last = all.size() - offset > size ? first + static_cast<std::ptrdiff_t>(size) : all.end();
  return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(last));
}

}  // namespace kv::remote::protocol
