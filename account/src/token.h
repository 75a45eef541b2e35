#pragma once
// Service-signed tokens and the trusted service keys.
//
// The account service vouches for devices with two tokens: a device certificate
// (a device key bound to an account, a name and a kind) and an e-mail statement (a
// device key bound to a confirmed address). A token is "PREFIX.PAYLOAD.SIGNATURE":
// the payload is compact JSON and both it and the Ed25519 signature are base64url
// without padding. The signed message is a per-kind domain tag (with its final NUL)
// followed by the payload bytes. Tokens are checked offline against `Trust`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "core/src/json.h"

namespace kv::account {

// An Ed25519 public key (a peer's endpoint id, or a service key).
using PublicKey = std::array<uint8_t, 32>;

// Reads a public key text: exactly 64 characters are lower-case hex; anything else
// is upper-cased (ASCII) and read as unpadded RFC 4648 base32 of exactly 32 bytes.
// The bytes must be a usable Ed25519 point. Fails with a short description.
Result<PublicKey> parse_public_key(std::string_view text);
// 64 lower-case hexadecimal digits.
std::string key_text(const PublicKey& key);

// Base64url (RFC 4648 section 5) without padding; decoding refuses padding, other
// characters and non-zero leftover bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

enum class DeviceKind { Computer, Phone };
std::string_view to_string(DeviceKind kind);                    // "computer", "phone"
std::optional<DeviceKind> device_kind_from(std::string_view s);  // any other text: none

// Why a token was refused. The text is what peers and users see.
enum class CertificateError { Malformed, BadSignature, Expired, NotYetValid, WrongDevice, WrongAccount };
std::string_view to_string(CertificateError e);
// The reason as an ordinary error, to stand as a cause in a chain.
Error to_error(CertificateError e);

// A value or the reason a token was refused.
template <class T>
class Checked {
 public:
  Checked(T value) : v_(std::move(value)) {}
  Checked(CertificateError e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  CertificateError error() const { return std::get<1>(v_); }
  // As a Result whose error text is the reason's text.
  Result<T> result() const {
    if (ok()) return value();
    return to_error(error());
  }

 private:
  std::variant<T, CertificateError> v_;
};

// The payload of a device certificate.
struct DeviceCertificate {
  uint32_t v = 1;
  std::string account;
  PublicKey device{};
  std::string name;
  DeviceKind kind = DeviceKind::Computer;
  uint64_t issued = 0;
  uint64_t expires = 0;

  // Seconds until `expires` (0 once it has passed; `expires` itself when the clock
  // reads before 1970).
  uint64_t remaining(const Clock& clock = system_clock()) const;
  // The JSON form, keys in the token's order (v, account, device, name, kind, issued, expires).
  json::Json to_json() const;
};

// The payload of an e-mail statement.
struct EmailStatement {
  uint32_t v = 1;
  std::string email;
  PublicKey device{};
  uint64_t issued = 0;
  uint64_t expires = 0;

  json::Json to_json() const;  // v, email, device, issued, expires
};

// Token prefixes.
inline constexpr std::string_view kCertificatePrefix = "TARVOLKCERT1";
inline constexpr std::string_view kStatementPrefix = "TARVOLKEMAIL1";

// Domain tags, each ending in its NUL byte (shared with the account service).
std::string_view certificate_tag();  // 30 bytes
std::string_view statement_tag();    // 27 bytes
std::string_view key_proof_tag();    // 20 bytes

// The tag's bytes followed by the payload's.
std::string signed_bytes(std::string_view tag, std::string_view payload);
// What a device signs to prove it holds its key: the key-proof tag, then the
// challenge's bytes exactly as the service sent them.
std::string registration_message(std::string_view challenge);

// Tokens are accepted up to this many seconds outside their validity window.
inline constexpr uint64_t kClockSkewSeconds = 300;

// The ordered set of trusted service keys; fixed once built, safe to share between threads.
class Trust {
 public:
  explicit Trust(std::vector<PublicKey> keys, const Clock& clock = system_clock());

  // The built-in service key, then the keys listed (comma-separated) in
  // TARVOLK_SERVICE_KEY; pieces that don't parse are skipped silently.
  static Trust pinned(const Clock& clock = system_clock());
  // The same, with the variable's value given (none: unset).
  static Trust from_env_value(std::optional<std::string_view> value, const Clock& clock = system_clock());

  const std::vector<PublicKey>& keys() const { return keys_; }

  // The common check: trimmed, three parts, the prefix, base64url payload and a
  // 64-byte signature that one of the keys verifies (strict Ed25519).
  Checked<std::string> open(std::string_view token, std::string_view prefix, std::string_view tag) const;

  Checked<DeviceCertificate> verify(std::string_view token) const;
  // `verify`, then the certificate must name `peer` as its device and `account` as its account.
  Checked<DeviceCertificate> check_peer(std::string_view token, const PublicKey& peer, std::string_view account) const;
  Checked<EmailStatement> verify_email_statement(std::string_view token) const;
  // `verify_email_statement`, then the statement must name `peer` as its device.
  Checked<EmailStatement> check_email_peer(std::string_view token, const PublicKey& peer) const;

 private:
  std::vector<PublicKey> keys_;
  const Clock* clock_;
};

// The built-in service key as text.
std::string_view builtin_service_key();

// Makes a token of `prefix` over `payload` signed with a 64-byte Ed25519 secret key
// (the service does this; the program uses it in tests and tools).
std::string sign_token(std::string_view prefix, std::string_view tag, std::string_view payload,
                       const std::array<uint8_t, 64>& secret_key);

}  // namespace kv::account
