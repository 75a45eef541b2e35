#pragma once
// Endpoint identities: a 32-byte Ed25519 seed is an endpoint's secret key, and its
// public key is the endpoint id that peers dial and pin.

#include <array>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace kv::p2p {

class EndpointId {
 public:
  EndpointId() = default;
  explicit EndpointId(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}

  // 64 lower-case hex digits, or the key's unpadded base32 form (RFC 4648, either case).
  static Result<EndpointId> parse(std::string_view text);

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_hex() const;
  // The first 10 hex digits, for messages.
  std::string short_text() const { return to_hex().substr(0, 10); }

  // Checks an Ed25519 signature of `message` made with this id's secret key.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  auto operator<=>(const EndpointId&) const = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

class SecretKey {
 public:
  // A fresh key from the system's secure random generator.
  static SecretKey generate();
  static SecretKey from_bytes(const std::array<uint8_t, 32>& seed);

  const std::array<uint8_t, 32>& bytes() const { return seed_; }
  EndpointId public_key() const;
  // The 64-byte Ed25519 signature of `message`.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  bool operator==(const SecretKey& o) const { return seed_ == o.seed_; }

 private:
  SecretKey() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

std::string to_hex(std::span<const uint8_t> bytes);
// Unpadded base32 (RFC 4648 alphabet, lower case).
std::string to_base32(std::span<const uint8_t> bytes);
// Unpadded base64url.
std::string to_base64url(std::span<const uint8_t> bytes);
Result<std::string> from_base64url(std::string_view text);

}  // namespace kv::p2p

template <>
struct std::hash<kv::p2p::EndpointId> {
  size_t operator()(const kv::p2p::EndpointId& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return h;
  }
};
