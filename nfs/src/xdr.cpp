/*
 * Encodes and decodes big-endian XDR items padded to four bytes. Every read goes through take,
 * which either advances pos_ or clears ok_; nothing here sets ok_ again, so later getters give
 * zeros or empty spans. Larger items are built from u32 and fixed in both directions, which keeps
 * length words and padding consistent.
 */
#include "nfs/src/xdr.h"

namespace kv::nfs {

const std::uint8_t* XdrReader::take(std::size_t n) {
  // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return nullptr;
  }
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint32_t XdrReader::u32() {
  const std::uint8_t* p = take(4);
  if (!p) return 0;
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint64_t XdrReader::u64() {
  std::uint64_t hi = u32();
  std::uint64_t lo = u32();
  return hi << 32 | lo;
}

bool XdrReader::boolean() {
  std::uint32_t v = u32();
  if (v > 1) ok_ = false;
  return ok_ && v == 1;
}

std::span<const std::uint8_t> XdrReader::opaque(std::size_t max) {
  std::uint32_t n = u32();
  if (!ok_) return {};
  if (n > max) {
    ok_ = false;
    return {};
  }
  return fixed(n);
}

std::span<const std::uint8_t> XdrReader::fixed(std::size_t n) {
  if (n > remaining()) {
    ok_ = false;
    return {};
  }
  const std::uint8_t* p = take(n);
  // Five bytes are followed by three of padding; if those are missing, the whole item fails.
  if (!p || !take(xdr_pad(n))) return {};
  return {p, n};
}

std::string XdrReader::string(std::size_t max) {
  auto bytes = opaque(max);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void XdrWriter::u32(std::uint32_t v) {
  std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  out_.insert(out_.end(), b, b + 4);
}

void XdrWriter::u64(std::uint64_t v) {
  u32(std::uint32_t(v >> 32));
  u32(std::uint32_t(v));
}

void XdrWriter::opaque(std::span<const std::uint8_t> bytes) {
  u32(std::uint32_t(bytes.size()));
  fixed(bytes);
}

void XdrWriter::fixed(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  out_.insert(out_.end(), xdr_pad(bytes.size()), 0);
}

void XdrWriter::string(std::string_view s) {
  opaque({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The four bytes must already be written: nothing here checks `at` or grows out_.
void XdrWriter::patch_u32(std::size_t at, std::uint32_t v) {
  out_[at] = std::uint8_t(v >> 24);
  out_[at + 1] = std::uint8_t(v >> 16);
  out_[at + 2] = std::uint8_t(v >> 8);
  out_[at + 3] = std::uint8_t(v);
}

}  // namespace kv::nfs
