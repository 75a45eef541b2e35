/*
 * Turns endpoint keys and other bytes into text and back, and makes and checks Ed25519 signatures
 * through libsodium. A secret key is held as its 32-byte seed plus the public key worked out from
 * it once. The full signing key is expanded from the seed for each signature and wiped right
 * after. Text parsing returns an error on bad input, while a libsodium that fails to start throws.
 */
#include "p2p/src/key.h"

#include <sodium.h>

#include <stdexcept>

namespace kv::p2p {
namespace {

// The static makes sodium_init run once even when threads arrive together. It returns 1 when
// libsodium was already started, so only a negative result counts as failure.
void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to start");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Collects bits in buffer and emits a digit for every five. Old bits fall off the top of the
// 32-bit buffer harmlessly, as at most 12 are pending at a time.
std::string to_base32(std::span<const uint8_t> bytes) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. A single 0xff gives 31 ('7'), then the last
  // three bits shifted by two give 28 ('4'), so "74".
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string to_base64url(std::span<const uint8_t> bytes) {
  // The encoded length counts the terminating NUL that libsodium writes, 44 for 32 bytes, so the
  // string is cut back to 43 afterwards.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> from_base64url(std::string_view text) {
  // Decoding makes three bytes of four characters, so the text's own size is always room enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return Error("invalid base64url text", ErrorKind::InvalidData);
  }
  out.resize(len);
  return out;
}

// The length alone picks the form: 64 characters are read as hex, 52 as base32, and other lengths
// are refused.
Result<EndpointId> EndpointId::parse(std::string_view text) {
  std::array<uint8_t, 32> bytes{};
  if (text.size() == 64) {
    for (size_t i = 0; i < 32; ++i) {
      int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return Error("invalid endpoint id: not hex", ErrorKind::InvalidInput);
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return EndpointId(bytes);
  }
  if (text.size() == 52) {
    uint64_t buffer = 0;
    int bits = 0;
    size_t n = 0;
    for (char c : text) {
      int v = base32_value(c);
      if (v < 0) return Error("invalid endpoint id: not base32", ErrorKind::InvalidInput);
      buffer = (buffer << 5) | static_cast<uint64_t>(v);
      bits += 5;
      // 52 digits fill exactly 32 bytes, so n stays within the array, and four bits remain at the
      // end.
      if (bits >= 8) {
        bytes[n++] = static_cast<uint8_t>(buffer >> (bits - 8));
        bits -= 8;
      }
    }
    // 52 digits carry 260 bits: the 4 spare bits must be zero.
    if ((buffer & ((1u << bits) - 1)) != 0) return Error("invalid endpoint id: not base32", ErrorKind::InvalidInput);
    return EndpointId(bytes);
  }
  return Error("invalid endpoint id: expected 64 hex digits", ErrorKind::InvalidInput);
}

std::string EndpointId::to_hex() const { return p2p::to_hex(bytes_); }

bool EndpointId::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  init_sodium();
  // libsodium takes no signature length and reads 64 bytes regardless, so a shorter span must be
  // turned away first.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

SecretKey SecretKey::generate() {
  init_sodium();
  std::array<uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_bytes(const std::array<uint8_t, 32>& seed) {
  init_sodium();
  SecretKey key;
  key.seed_ = seed;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.public_.data(), sk, seed.data());
  // Only the seed and the public key are kept; the expanded key holds the secret too and must not
  // stay on the stack.
  sodium_memzero(sk, sizeof sk);
  return key;
}

// Each copy of a key wipes its own seed when it goes.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

EndpointId SecretKey::public_key() const { return EndpointId(public_); }

// Needs no init_sodium of its own: a key can only come from from_bytes, directly or by copy, which
// has already called it.
std::array<uint8_t, 64> SecretKey::sign(std::span<const uint8_t> message) const {
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  std::array<uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

}  // namespace kv::p2p
