#pragma once
// The bounded reader every media reader goes through, the soft-error rule,
// byte-field texts and the two ways of writing `extra` entries.
//
// No single read returns more than 1 MiB; refills read at least 16 KiB so walks
// over many small headers cost few system reads; reads past the end are empty.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::media::io {

using Bytes = std::span<const uint8_t>;

inline constexpr uint64_t kMaxRead = 1 << 20;
inline constexpr uint64_t kMinFill = 16 << 10;

// Saturating arithmetic for offsets and sizes taken from files.
inline uint64_t add_sat(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// The error a reader raises for a structure it cannot accept.
Error malformed();
// The error a reader raises when a fixed-size field is cut by the end of the file.
Error eof();

class Src {
 public:
  // Reads the open descriptor `fd` (not owned); fails when its length can't be learnt.
  static Result<Src> open_fd(int fd);
  // Reads bytes held in memory (tests, fuzzing).
  static Src from_bytes(std::string_view bytes);

  uint64_t len() const { return len_; }

  // A view of at most min(length, 1 MiB) bytes at `offset`, valid until the next read.
  Result<Bytes> read(uint64_t offset, uint64_t length);
  // The big-endian u32 at `offset`; unexpected end when fewer than 4 bytes are there.
  Result<uint32_t> be32(uint64_t offset);
  // An owned copy of what `read` returns.
  Result<std::vector<uint8_t>> vec(uint64_t offset, uint64_t length);

  // Counters for measurements: system reads and bytes they brought in.
  uint64_t refills() const { return refills_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  Src() = default;
  Result<size_t> fill(uint64_t offset, size_t size);

  int fd_ = -1;
  std::string_view mem_;
  bool in_memory_ = false;
  uint64_t len_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  uint64_t refills_ = 0;
  uint64_t bytes_read_ = 0;
};

inline bool is_soft(const Error& e) {
  return e.kind() == ErrorKind::InvalidData || e.kind() == ErrorKind::UnexpectedEof;
}

// Invalid data and unexpected end become "no value"; other errors stay errors.
template <class T>
Result<std::optional<T>> soft(Result<T> r) {
  if (r.ok()) return std::optional<T>(std::move(r).value());
  if (is_soft(r.error())) return std::optional<T>();
  return std::move(r).error();
}
inline Status soft(Status r) {
  if (r.ok() || is_soft(r.error())) return ok();
  return r;
}

// Text of a four-character code whose bytes stand in `code` in file order.
std::string fourcc_str(uint32_t code);
inline uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Text of a byte field: first 1024 bytes, cut at NUL, lossy UTF-8, trimmed; empty is none.
std::optional<std::string> text(Bytes bytes);
std::optional<std::string> text(std::string_view bytes);
// Text of a UTF-16 field: at most 512 units, stops at a zero unit, trimmed; empty is none.
std::optional<std::string> utf16(Bytes bytes, bool little_endian);

// Keep-first: adds the key only when a value is given and the key is not there yet.
void put(std::map<std::string, std::string>& extra, const std::string& key,
         const std::optional<std::string>& value);
// Replace: sets the key.
inline void set(std::map<std::string, std::string>& extra, const std::string& key, std::string value) {
  extra[key] = std::move(value);
}

// Fixed-width field access on a byte view (callers check the length first).
inline uint16_t be16(Bytes b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline uint32_t be32(Bytes b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint64_t be64(Bytes b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }
inline uint16_t le16(Bytes b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t le32(Bytes b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint64_t le64(Bytes b, size_t at) { return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32; }
inline bool has(Bytes b, size_t at, size_t n) { return at <= b.size() && n <= b.size() - at; }
inline bool eq(Bytes b, size_t at, std::string_view s) {
  return has(b, at, s.size()) && std::equal(s.begin(), s.end(), b.begin() + at,
                                            [](char c, uint8_t u) { return uint8_t(c) == u; });
}
// Rounds to the nearest integer, halves away from zero.
inline double round_half(double v) { return std::round(v); }

}  // namespace kv::media::io
