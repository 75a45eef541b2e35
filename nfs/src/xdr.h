#pragma once
// XDR (RFC 4506) encoding and bounded decoding.
//
// The reader never reads past its input: every getter reports failure through
// ok() and yields zero values afterwards, so a decoder runs straight through and
// checks once at the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::nfs {

class XdrReader {
 public:
  explicit XdrReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();  // only 0 and 1 are valid
  // Variable-length opaque data of at most `max` bytes (padding skipped).
  std::span<const std::uint8_t> opaque(std::size_t max);
  // Fixed-length opaque data of exactly `n` bytes (padding skipped).
  std::span<const std::uint8_t> fixed(std::size_t n);
  std::string string(std::size_t max);

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  std::span<const std::uint8_t> rest() const { return ok_ ? data_.subspan(pos_) : std::span<const std::uint8_t>{}; }

 private:
  const std::uint8_t* take(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class XdrWriter {
 public:
  XdrWriter() = default;
  explicit XdrWriter(std::vector<std::uint8_t> start) : out_(std::move(start)) {}

  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v) { u32(v ? 1 : 0); }
  void opaque(std::span<const std::uint8_t> bytes);  // length, bytes, padding
  void fixed(std::span<const std::uint8_t> bytes);   // bytes, padding
  void string(std::string_view s);
  // Overwrites a u32 written earlier at byte offset `at`.
  void patch_u32(std::size_t at, std::uint32_t v);

  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& bytes() { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

inline std::size_t xdr_pad(std::size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace kv::nfs
