#pragma once
// Reading numbers from bytes held in memory without ever stepping past their end: a read
// past the end gives 0 and clears `ok`, and the cursor stays where it was.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::preview {

struct Cursor {
  std::span<const uint8_t> b;
  size_t at = 0;
  bool ok = true;

  size_t left() const { return at < b.size() ? b.size() - at : 0; }
  // An n-byte unsigned number, big-endian or little-endian.
  uint64_t be(int n) { return take(n, true); }
  uint64_t le(int n) { return take(n, false); }
  void skip(uint64_t n) {
    if (left() < n) ok = false;
    else at += size_t(n);
  }
  // The next n bytes (empty, and `ok` cleared, when fewer are left).
  std::span<const uint8_t> bytes(uint64_t n) {
    if (left() < n) {
      ok = false;
      return {};
    }
    auto s = b.subspan(at, size_t(n));
    at += size_t(n);
    return s;
  }

 private:
  uint64_t take(int n, bool big) {
    if (left() < size_t(n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t byte = b[at + size_t(i)];
      if (big) v = v << 8 | byte;
      else v |= byte << (8 * i);
    }
    at += size_t(n);
    return v;
  }
};

}  // namespace kv::preview
