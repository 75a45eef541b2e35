/*
 * Signs, parses and checks the service's tokens, and converts keys between text and bytes. A check
 * runs in a fixed order: Trust::open splits and decodes the token and tries its signature against
 * the trusted keys; only then is the payload read as JSON, its version and time window tested, and
 * last the peer compared. The signature covers a tag plus the raw payload bytes, so signing and
 * checking both build their message with signed_bytes. Trust's keys and clock pointer are set by
 * its constructor and only read by the checks.
 */
#include "account/src/token.h"

#include <sodium.h>

#include <cstdlib>
#include <limits>

#include "account/src/email.h"
#include "core/src/unicode.h"

namespace kv::account {
namespace {

// The account service's signing key.
constexpr std::string_view kBuiltinServiceKey = "8affb213a0812b0f9c9d06e223f275b694a2c1ad7c261c1b7640863f2104aa76";

// Tags: lower-case ASCII with a final NUL (sizeof includes the literal's own NUL).
constexpr char kCertificateTag[] = "tarvolk device certificate v1";
constexpr char kStatementTag[] = "tarvolk email statement v1";
constexpr char kKeyProofTag[] = "tarvolk keyproof v1";
// The sizes count the closing NUL: `tarvolk keyproof v1` has 19 characters and makes 20 bytes.
// Tags are part of what is signed, so changing one makes existing signatures fail; this assertion
// notices a changed length but not a changed letter.
static_assert(sizeof(kCertificateTag) == 30 && sizeof(kStatementTag) == 27 && sizeof(kKeyProofTag) == 20);

// The function-local static runs sodium_init once, even when several threads arrive together. A
// return of 1 means the library was already initialised, so only negative values count as failure;
// the process stops then, since no key or signature work could go on.
void init_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

// Adds without wrapping round. The test subtracts on the limit's side because a + b itself could
// already have overflowed.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// RFC 4648 base32 without padding; every character must be in the upper-case
// alphabet and the bits left over at the end must be zero.
std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      // The digits follow the 26 letters, so '2' is 26 and '7' is 31; 0, 1, 8 and 9 aren't in the
      // alphabet.
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    // Drops the bits already written out, which leaves at most 7 to carry over, so the next shift
    // can't overflow. For a 32-byte key, 52 characters bring 260 bits: 256 become bytes and the
    // last 4 must be zero.
    acc &= (1u << bits) - 1;
  }
  // Unpadded lengths leave 0, 2, 4, 1 or 3 bits; 5 or more means a character too many.
  if (bits >= 5 || acc != 0) return std::nullopt;
  return out;
}

uint64_t now_seconds(const Clock& clock) { return clock.unix_seconds(); }

// The two window tests, not-yet-valid first.
std::optional<CertificateError> check_window(uint64_t now, uint64_t issued, uint64_t expires) {
  // Both edges are inclusive once the skew is added. At now = 1000 a token issued at 1300 passes
  // and one issued at 1301 is not yet valid; one that expired at 700 passes and one that expired
  // at 699 is refused. The saturating sums keep a huge `expires` from wrapping to a small number
  // and looking long past.
  if (saturating_add(now, kClockSkewSeconds) < issued) return CertificateError::NotYetValid;
  if (now > saturating_add(expires, kClockSkewSeconds)) return CertificateError::Expired;
  return std::nullopt;
}

Result<std::string> read_string(const json::Fields& f, std::string_view name) {
  KV_TRY(const json::Node* n, f.required(name));
  return json::get_string(*n);
}

Result<uint64_t> read_u64(const json::Fields& f, std::string_view name) {
  KV_TRY(const json::Node* n, f.required(name));
  return json::get_u64(*n);
}

Result<PublicKey> read_key(const json::Fields& f, std::string_view name) {
  KV_TRY(std::string text, read_string(f, name));
  return parse_public_key(text);
}

// Reads the form only: neither the signature, the version number nor the window is judged here, so
// the payload should come from Trust::open. Duplicate keys are refused by the parser, which leaves
// one possible meaning for the signed bytes, and an unknown device kind is an error rather than a
// default.
Result<DeviceCertificate> read_certificate(std::string_view payload) {
  KV_TRY(json::Node root, json::parse(payload, {.refuse_duplicate_keys = true}));
  KV_TRY(auto f, json::Fields::of(root, "struct DeviceCertificate"));
  DeviceCertificate c;
  KV_TRY(const json::Node* v, f.required("v"));
  KV_TRY(c.v, json::get_u32(*v));
  KV_TRY(c.account, read_string(f, "account"));
  KV_TRY(c.device, read_key(f, "device"));
  KV_TRY(c.name, read_string(f, "name"));
  KV_TRY(std::string kind, read_string(f, "kind"));
  auto k = device_kind_from(kind);
  if (!k) return Error("unknown device kind `" + kind + "`");
  c.kind = *k;
  KV_TRY(c.issued, read_u64(f, "issued"));
  KV_TRY(c.expires, read_u64(f, "expires"));
  return c;
}

// Works like read_certificate. Whether the address is in canonical form is left to
// verify_email_statement.
Result<EmailStatement> read_statement(std::string_view payload) {
  KV_TRY(json::Node root, json::parse(payload, {.refuse_duplicate_keys = true}));
  KV_TRY(auto f, json::Fields::of(root, "struct EmailStatement"));
  EmailStatement s;
  KV_TRY(const json::Node* v, f.required("v"));
  KV_TRY(s.v, json::get_u32(*v));
  KV_TRY(s.email, read_string(f, "email"));
  KV_TRY(s.device, read_key(f, "device"));
  KV_TRY(s.issued, read_u64(f, "issued"));
  KV_TRY(s.expires, read_u64(f, "expires"));
  return s;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  init_sodium();
  PublicKey key{};
  // The length alone picks the form. A text of 64 characters that isn't hex is refused at once and
  // never tried as base32, which would need 52 characters for a key.
  if (text.size() == 64) {
    for (char c : text) {
      // sodium_hex2bin takes upper-case digits too, so the case is tested first; that leaves one
      // accepted hex spelling for a key.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Error("a key in hex is 64 lower-case hexadecimal digits", ErrorKind::InvalidInput);
    }
    size_t len = 0;
    if (sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr) != 0 || len != 32)
      return Error("a key in hex is 64 lower-case hexadecimal digits", ErrorKind::InvalidInput);
  } else {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto bytes = base32_decode(upper);
    // Valid base32 of another length ends here, which also keeps the copy below within the 32-byte
    // array.
    if (!bytes || bytes->size() != 32) return Error("not a key: expected 64 hexadecimal digits or 52 base32 characters", ErrorKind::InvalidInput);
    std::copy(bytes->begin(), bytes->end(), key.begin());
  }
  // Not all 32-byte values are points on the curve, and libsodium's test refuses points of small
  // order as well. Both text forms pass through it.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return Error("not a usable Ed25519 public key", ErrorKind::InvalidInput);
  return key;
}

std::string key_text(const PublicKey& key) {
  std::string out(64, '\0');
  // The encoder writes 64 digits and a NUL. The NUL lands on the string's own terminator, hence
  // the size plus one.
  sodium_bin2hex(out.data(), out.size() + 1, key.data(), key.size());
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  init_sodium();
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder's NUL
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  init_sodium();
  // Four characters carry three bytes, and the extra byte covers rounding and keeps the buffer
  // from being empty. An 86-character signature gets 86 * 3 / 4 + 1 = 65 bytes, of which 64 are
  // used; the resize below cuts the rest.
  std::string out(text.size() * 3 / 4 + 1, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  // The decoder stops quietly at the first character outside the alphabet.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view to_string(DeviceKind kind) { return kind == DeviceKind::Computer ? "computer" : "phone"; }

std::optional<DeviceKind> device_kind_from(std::string_view s) {
  if (s == "computer") return DeviceKind::Computer;
  if (s == "phone") return DeviceKind::Phone;
  return std::nullopt;
}

std::string_view to_string(CertificateError e) {
  switch (e) {
    case CertificateError::Malformed: return "not a Kelvarun certificate";
    case CertificateError::BadSignature: return "the certificate's signature doesn't check out";
    case CertificateError::Expired: return "the certificate has expired";
    case CertificateError::NotYetValid: return "the certificate isn't valid yet";
    case CertificateError::WrongDevice: return "the certificate is for a different device";
    case CertificateError::WrongAccount: return "the device belongs to a different account";
  }
  // Reached only by a value outside the enumeration, since the switch names all six reasons.
  return "not a Kelvarun certificate";
}

Error to_error(CertificateError e) { return Error(std::string(to_string(e)), ErrorKind::InvalidData); }

uint64_t DeviceCertificate::remaining(const Clock& clock) const {
  // Before 1970 the seconds are negative and have no unsigned form, so the time is taken as zero.
  // Otherwise expires = 1000 gives 600 at now = 400 and 0 at now = 1200. The clock skew isn't
  // added, so a certificate with 0 left can still pass verify for a while.
  if (clock.wall_now().time_since_epoch().count() < 0) return expires;
  uint64_t now = clock.unix_seconds();
  return expires < now ? 0 : expires - now;
}

json::Json DeviceCertificate::to_json() const {
  json::Json j = json::Json::object();
  j["v"] = v;
  j["account"] = account;
  j["device"] = key_text(device);
  j["name"] = name;
  j["kind"] = std::string(to_string(kind));
  j["issued"] = issued;
  j["expires"] = expires;
  return j;
}

json::Json EmailStatement::to_json() const {
  json::Json j = json::Json::object();
  j["v"] = v;
  j["email"] = email;
  j["device"] = key_text(device);
  j["issued"] = issued;
  j["expires"] = expires;
  return j;
}

std::string_view certificate_tag() { return {kCertificateTag, sizeof(kCertificateTag)}; }
std::string_view statement_tag() { return {kStatementTag, sizeof(kStatementTag)}; }
std::string_view key_proof_tag() { return {kKeyProofTag, sizeof(kKeyProofTag)}; }

std::string signed_bytes(std::string_view tag, std::string_view payload) {
  std::string out;
  out.reserve(tag.size() + payload.size());
  out.append(tag);
  out.append(payload);
  return out;
}

std::string registration_message(std::string_view challenge) { return signed_bytes(key_proof_tag(), challenge); }

std::string_view builtin_service_key() { return kBuiltinServiceKey; }

// Only the clock's address is kept, so the clock must outlive this object and its copies.
// Initialising libsodium here means it is ready before any check runs.
Trust::Trust(std::vector<PublicKey> keys, const Clock& clock) : keys_(std::move(keys)), clock_(&clock) {
  init_sodium();
}

Trust Trust::pinned(const Clock& clock) {
  const char* value = std::getenv("TARVOLK_SERVICE_KEY");
  if (!value) return from_env_value(std::nullopt, clock);
  return from_env_value(std::string_view(value), clock);
}

Trust Trust::from_env_value(std::optional<std::string_view> value, const Clock& clock) {
  std::vector<PublicKey> keys;
  // The built-in key is put first and the listed keys are added to it, never in its place.
  // Duplicates are kept; they cost one more signature attempt but don't change a result.
  if (auto builtin = parse_public_key(kBuiltinServiceKey); builtin.ok()) keys.push_back(*builtin);
  // A value that isn't valid UTF-8 is ignored as a whole, before any piece is trimmed. Otherwise
  // `A, ,B` gives three pieces, and the blank one is skipped because it doesn't parse as a key.
  if (value && unicode::is_valid_utf8(*value)) {
    std::string_view rest = *value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = unicode::trim(rest.substr(0, comma));
      if (auto key = parse_public_key(piece); key.ok()) keys.push_back(*key);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return Trust(std::move(keys), clock);
}

Checked<std::string> Trust::open(std::string_view token, std::string_view prefix, std::string_view tag) const {
  if (!unicode::is_valid_utf8(token)) return CertificateError::Malformed;
  token = unicode::trim(token);
  // Empty parts are kept, so the count is the number of dots plus one: `a..b` has three parts and
  // goes on to the later tests, while `a.b` and `a.b.c.d` are malformed.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return CertificateError::Malformed;
  if (parts[0] != prefix) return CertificateError::Malformed;
  auto payload = base64url_decode(parts[1]);
  if (!payload) return CertificateError::Malformed;
  auto signature = base64url_decode(parts[2]);
  // The verifier takes no signature length and reads 64 bytes, so the size must be settled before
  // the loop.
  if (!signature || signature->size() != crypto_sign_BYTES) return CertificateError::Malformed;
  std::string message = signed_bytes(tag, *payload);
  // The first key that verifies is enough, and which one it was isn't reported. With no trusted
  // keys the loop does nothing and the token fails as BadSignature. The payload leaves this
  // function only after a match, so callers parse signed bytes alone.
  for (const auto& key : keys_) {
    // libsodium's verification is the strict form: canonical scalars only, no small-order points.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.data()) == 0)
      return std::move(*payload);
  }
  return CertificateError::BadSignature;
}

Checked<DeviceCertificate> Trust::verify(std::string_view token) const {
  // The clock is read once, before the signature work, and that moment is the one the window is
  // tested against.
  uint64_t now = now_seconds(*clock_);
  auto payload = open(token, kCertificatePrefix, certificate_tag());
  if (!payload) return payload.error();
  auto cert = read_certificate(*payload);
  // The reader's detailed error is dropped here: a payload that can't be read and a version other
  // than 1 both become Malformed. Being tested before the window, an expired token of another
  // version is Malformed, not Expired.
  if (!cert.ok() || cert->v != 1) return CertificateError::Malformed;
  if (auto e = check_window(now, cert->issued, cert->expires)) return *e;
  return std::move(cert).value();
}

Checked<DeviceCertificate> Trust::check_peer(std::string_view token, const PublicKey& peer,
                                             std::string_view account) const {
  auto cert = verify(token);
  if (!cert) return cert;
  // The device is compared first, so a certificate wrong in both respects reports WrongDevice.
  // Both comparisons are exact; the account text isn't trimmed or case-folded.
  if (cert->device != peer) return CertificateError::WrongDevice;
  if (cert->account != account) return CertificateError::WrongAccount;
  return cert;
}

Checked<EmailStatement> Trust::verify_email_statement(std::string_view token) const {
  uint64_t now = now_seconds(*clock_);
  auto payload = open(token, kStatementPrefix, statement_tag());
  if (!payload) return payload.error();
  auto statement = read_statement(*payload);
  if (!statement.ok() || statement->v != 1) return CertificateError::Malformed;
  auto normalized = email::normalize_email(statement->email);
  if (!normalized || *normalized != statement->email) return CertificateError::Malformed;
  if (auto e = check_window(now, statement->issued, statement->expires)) return *e;
  return std::move(statement).value();
}

Checked<EmailStatement> Trust::check_email_peer(std::string_view token, const PublicKey& peer) const {
  auto statement = verify_email_statement(token);
  if (!statement) return statement;
  if (statement->device != peer) return CertificateError::WrongDevice;
  return statement;
}

// Signs the tag and the raw payload, not its base64url text. The prefix stays outside the
// signature, so the caller must pass the tag that belongs to it: Trust::verify, for one, pairs
// kCertificatePrefix with certificate_tag() and reports any other tag as BadSignature.
std::string sign_token(std::string_view prefix, std::string_view tag, std::string_view payload,
                       const std::array<uint8_t, 64>& secret_key) {
  init_sodium();
  std::string message = signed_bytes(tag, payload);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return std::string(prefix) + "." + base64url_encode(payload) + "." +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof(sig)));
}

}  // namespace kv::account
