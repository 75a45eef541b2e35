/*
 * Turns float vectors into packed bytes and back, rounding each value to 16 bits on the way out
 * and widening it on the way in. The scalar conversions work purely on bit patterns, so rounding
 * doesn't depend on the floating-point mode. Both blob functions must agree on the low-byte-first
 * order; 1.0 becomes 0x3C00, stored as 00 3C.
 */
#include "index/src/embed.h"

#include <bit>

namespace kv::index::embed {

uint16_t to_half(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int exp = static_cast<int>((bits >> 23) & 0xff);
  uint32_t mant = bits & 0x7fffff;
  if (exp == 255) return static_cast<uint16_t>(sign | (mant ? 0x7E00 : 0x7C00));
  const int e = exp - 127 + 15;  // the binary16 exponent field
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00);
  if (e <= 0) {
    // Subnormal (or zero): the significand with its leading one, shifted into place.
    if (exp == 0) return sign;  // float zeros and subnormals are far below binary16's range
    mant |= 0x800000;
    const int shift = 14 - e;
    // Below 2^-25, half the smallest subnormal, everything rounds to signed zero; returning here
    // also keeps the shifts below under 32 bits.
    if (shift > 24) return sign;
    const uint32_t half_way = 1u << (shift - 1);
    const uint32_t rest = mant & ((1u << shift) - 1);
    uint32_t m = mant >> shift;
    // Rounding up may give m = 0x400, which is already the correct encoding of the smallest normal
    // number.
    if (rest > half_way || (rest == half_way && (m & 1))) ++m;
    return static_cast<uint16_t>(sign | m);
  }
  uint32_t h = sign | (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  // The 13 dropped bits decide the rounding: 65520 gives h = 0x7BFF with rest 0x1000, a tie on an
  // odd value, so it becomes 0x7C00, infinity.
  const uint32_t rest = mant & 0x1fff;
  // A carry out of the significand moves into the exponent, up to infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
  return static_cast<uint16_t>(h);
}

float from_half(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  const uint32_t exp = (half >> 10) & 0x1f;
  uint32_t mant = half & 0x3ff;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000 | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the significand.
    int e = 127 - 15 + 1;
    // Ends because mant is non-zero here; 0x200 takes one shift, leaving e = 112, which is 2^-15.
    while (!(mant & 0x400)) {
      mant <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3ff) << 13);
  }
  return std::bit_cast<float>(bits);
}

std::string to_blob(std::span<const float> values) {
  std::string out;
  out.resize(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    uint16_t h = to_half(values[i]);
    out[2 * i] = static_cast<char>(h & 0xff);
    out[2 * i + 1] = static_cast<char>(h >> 8);
  }
  return out;
}

Vector from_blob(std::string_view bytes) {
  Vector out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Without the unsigned casts, a low byte of 0x80 or more could sign-extend and overwrite the
    // high byte.
    uint16_t h = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    out[i] = from_half(h);
  }
  return out;
}

}  // namespace kv::index::embed
