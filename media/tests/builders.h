#pragma once
// Small writers of binary structures for the readers' tests: byte fields,
// TIFF structures, ISO base media boxes, RIFF chunks and EBML elements.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::media::test {

inline std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}
inline std::string le(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = 0; i < n; ++i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}
inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// ISO base media box and full box.
inline std::string box(std::string_view type, std::string_view body) {
  return be(body.size() + 8, 4) + std::string(type) + std::string(body);
}
inline std::string fullbox(std::string_view type, int version, uint32_t flags, std::string_view body) {
  return box(type, be(version, 1) + be(flags, 3) + std::string(body));
}

// RIFF chunk (little-endian size, padded to even length).
inline std::string chunk(std::string_view id, std::string_view data) {
  std::string s = std::string(id) + le(data.size(), 4) + std::string(data);
  if (data.size() % 2) s.push_back('\0');
  return s;
}
// Big-endian chunk (AIFF).
inline std::string bchunk(std::string_view id, std::string_view data) {
  std::string s = std::string(id) + be(data.size(), 4) + std::string(data);
  if (data.size() % 2) s.push_back('\0');
  return s;
}

// EBML element with a given ID (its bytes, marker included) and an 8-byte size.
inline std::string ebml(uint32_t id, std::string_view data) {
  std::string ids;
  for (uint32_t v = id; v; v >>= 8) ids.insert(ids.begin(), static_cast<char>(v & 0xFF));
  return ids + "\x01" + be(data.size(), 7) + std::string(data);
}

// A TIFF structure built from directories; offsets are laid out by `bytes()`.
class Tiff {
 public:
  explicit Tiff(bool little) : le_(little) {}
  int dir() {
    dirs_.emplace_back();
    return static_cast<int>(dirs_.size() - 1);
  }
  void raw(int d, uint16_t tag, uint16_t type, uint32_t count, std::string value) {
    dirs_[d].entries.push_back({tag, type, count, std::move(value), -1});
  }
  void ascii(int d, uint16_t tag, std::string_view s) { raw(d, tag, 2, s.size() + 1, std::string(s) + '\0'); }
  void shorts(int d, uint16_t tag, std::vector<uint16_t> v) {
    std::string s;
    for (auto x : v) s += u(x, 2);
    raw(d, tag, 3, v.size(), s);
  }
  void longs(int d, uint16_t tag, std::vector<uint32_t> v) {
    std::string s;
    for (auto x : v) s += u(x, 4);
    raw(d, tag, 4, v.size(), s);
  }
  void rationals(int d, uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v) {
    std::string s;
    for (auto [n, q] : v) s += u(n, 4) + u(q, 4);
    raw(d, tag, 5, v.size(), s);
  }
  // An entry whose LONG value is the offset of directory `target`.
  void link(int d, uint16_t tag, int target) { dirs_[d].entries.push_back({tag, 4, 1, "", target}); }
  void next(int d, int target) { dirs_[d].next = target; }
  // Sets the raw offset of the next link (for loops and damage).
  void next_offset(int d, uint32_t off) { dirs_[d].next_raw = off; }

  std::string bytes() const {
    std::vector<uint32_t> at(dirs_.size());
    uint32_t pos = 8;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      at[i] = pos;
      pos += 2 + 12 * dirs_[i].entries.size() + 4;
    }
    std::string out = le_ ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    out += u(dirs_.empty() ? 0 : at[0], 4);
    std::string values;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      const Dir& d = dirs_[i];
      out += u(d.entries.size(), 2);
      for (const Entry& e : d.entries) {
        out += u(e.tag, 2) + u(e.type, 2) + u(e.count, 4);
        if (e.target >= 0) {
          out += u(at[e.target], 4);
        } else if (e.value.size() <= 4) {
          out += e.value + std::string(4 - e.value.size(), '\0');
        } else {
          out += u(pos + values.size(), 4);
          values += e.value;
          if (values.size() % 2) values.push_back('\0');
        }
      }
      uint32_t next = d.next >= 0 ? at[d.next] : d.next_raw;
      out += u(next, 4);
    }
    return out + values;
  }

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string value;
    int target;
  };
  struct Dir {
    std::vector<Entry> entries;
    int next = -1;
    uint32_t next_raw = 0;
  };
  std::string u(uint64_t v, int n) const { return le_ ? le(v, n) : be(v, n); }
  bool le_;
  std::vector<Dir> dirs_;
};

}  // namespace kv::media::test
