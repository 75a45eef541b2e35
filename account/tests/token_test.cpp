/*
 * Checks signed tokens from several sides: which service keys are trusted, which key texts parse,
 * which tokens open, when they are valid and whether they fit a peer. The fixture gives each test
 * a fake clock, fresh service and device keys, and a Trust holding that service key. Its helpers
 * fill in a certificate or statement, write it as compact JSON and sign it; a test then hands the
 * text to Trust and compares the result or the error. Trust follows the fixture's clock, so moving
 * the clock changes what it accepts. Where a token is wrong in two ways, the tests also fix which
 * error is reported.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <string>
#include <vector>

#include "account/src/token.h"

namespace kv::account {
namespace KV_UNITY_ID {

// A fresh random Ed25519 pair for each object. sodium_init() may run many times in one process: it
// returns 1 when the library is already set up, hence the check for at least 0.
struct KeyPair {
  PublicKey pub{};
  std::array<uint8_t, 64> secret{};
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), secret.data());
  }
};

// A fixed time, so that the edges of the validity windows can be tested to the second.
constexpr uint64_t kNow = 1'700'000'000;

class TokenTest : public ::testing::Test {
 protected:
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  KeyPair service;
  KeyPair device;
  // Must stay below `clock` and `service`: members are initialised in the order they are declared,
  // and this initialiser reads both.
  Trust trust{Trust::from_env_value(key_text(service.pub), clock)};

  // Valid at kNow by default, with 3600 seconds left. Tests that need another window pass their
  // own times.
  DeviceCertificate cert(uint64_t issued = kNow - 10, uint64_t expires = kNow + 3600) const {
    DeviceCertificate c;
    c.account = "acct-1";
    c.device = device.pub;
    c.name = "Studio";
    c.kind = DeviceKind::Computer;
    c.issued = issued;
    c.expires = expires;
    return c;
  }
  EmailStatement statement(std::string email = "anna@example.com") const {
    EmailStatement s;
    s.email = std::move(email);
    s.device = device.pub;
    s.issued = kNow - 10;
    s.expires = kNow + 3600;
    return s;
  }
  // Signs the payload as it stands, without checking it, so a test can put broken JSON under a
  // good signature. With no signer given, the service key signs.
  std::string cert_token(const std::string& payload, const KeyPair* signer = nullptr) const {
    return sign_token(kCertificatePrefix, certificate_tag(), payload, (signer ? *signer : service).secret);
  }
  std::string cert_token(const DeviceCertificate& c) const { return cert_token(json::compact(c.to_json())); }
  std::string statement_token(const EmailStatement& s) const {
    return sign_token(kStatementPrefix, statement_tag(), json::compact(s.to_json()), service.secret);
  }
};

TEST_F(TokenTest, TrustListsTheBuiltInKeyThenTheEnvironmentsKeysInOrder) {
  KeyPair a, b;
  // White space around an entry is dropped, and the unreadable and the empty entry are skipped
  // without ending the list. That leaves two keys after the built-in one, three in all.
  std::string value = "  " + key_text(a.pub) + " ,not-a-key,, \t" + key_text(b.pub) + "\n";
  Trust t = Trust::from_env_value(value, clock);
  ASSERT_EQ(t.keys().size(), 3u);
  EXPECT_EQ(key_text(t.keys()[0]), builtin_service_key());
  EXPECT_EQ(t.keys()[1], a.pub);
  EXPECT_EQ(t.keys()[2], b.pub);
  EXPECT_EQ(Trust::from_env_value(std::nullopt, clock).keys().size(), 1u);
  EXPECT_EQ(Trust::from_env_value("\xff", clock).keys().size(), 1u);  // not valid Unicode: ignored
}

TEST_F(TokenTest, PublicKeyTexts) {
  const PublicKey& k = device.pub;
  std::string hex = key_text(k);
  // Unpadded base32 of the key.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string b32;
  // Holds the bits not yet written out. At most 4 are left over when the next 8 arrive, so 12 bits
  // matter at a time and older ones may shift out of the top unharmed.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : k) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      b32 += alphabet[(acc >> bits) & 31];
    }
  }
  // 256 key bits make 51 groups of five with 1 bit left, so `bits` is 1 here. That bit moves up by
  // 4 and the low four bits are zero: the last character is A (0) or Q (16), the 52nd.
  b32 += alphabet[(acc << (5 - bits)) & 31];
  ASSERT_EQ(b32.size(), 52u);
  std::string lower_b32 = b32;
  for (char& c : lower_b32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper_hex = hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_tail = b32;
  // Sets the lowest of the four unused bits: A (0) becomes B (1), Q (16) becomes R (17). A lenient
  // decoder would read the same key from it, which would give one key several texts.
  bad_tail.back() = alphabet[(std::string_view(alphabet).find(b32.back()) | 1)];  // a leftover bit set

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Hex must be in lower case, while base32 may be in either. The identity row is 32 well-formed
  // bytes, y = 1 in little-endian order, and is refused all the same.
  const std::vector<Case> cases = {
      {"lower-case hex", hex, true},
      {"upper-case hex", upper_hex, false},
      {"base32", b32, true},
      {"lower-case base32", lower_b32, true},
      {"base32 with padding", b32 + "====", false},
      {"base32 one short", b32.substr(0, 51), false},
      {"base32 with leftover bits set", bad_tail, false},
      {"not a point", std::string(63, 'f') + "7", false},
      {"small-order point (identity)", "01" + std::string(62, '0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = parse_public_key(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, k) << c.name;
    }
  }
}

TEST_F(TokenTest, OpeningTokens) {
  std::string good = cert_token(cert());
  // The part between the first and the last dot. The base64url alphabet has no dot, so these are
  // the two separators.
  std::string payload_part = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string sig_part = good.substr(good.rfind('.') + 1);
  auto sig = *base64url_decode(sig_part);
  // 64 bytes are 512 bits, which take 86 characters of 6 bits without padding.
  ASSERT_EQ(sig_part.size(), 86u);
  // The same signature with its scalar S made non-canonical (S + L).
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // A signature is 32 bytes of R and then 32 bytes of S, lowest byte first. Adding the group order
  // L to S leaves the curve equation true, so only a check that S is below L can refuse the
  // result. The sum goes byte by byte: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S + L is
  // below 2L, under 2^254, so it fits in the 32 bytes and no carry is lost at the end.
  std::string malleated = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<uint8_t>(malleated[32 + i]) + L[i] + carry;
    malleated[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // The certificate's own payload and signature with only the prefix exchanged.
  std::string statement_prefixed = std::string(kStatementPrefix) + good.substr(good.find('.'));
  KeyPair stranger;

  struct Case {
    const char* name;
    std::string token;
    std::optional<CertificateError> error;
  };
  // Errors of form are Malformed, and a well-formed token whose signature doesn't hold is
  // BadSignature. The rows with odd JSON are properly signed and expire long after kNow, so
  // neither the signature nor the time can be what refuses them. In "payload changed" the issue
  // time moves by one second under the old signature.
  const std::vector<Case> cases = {
      {"good", good, std::nullopt},
      {"surrounding white space", "  " + good + "\n", std::nullopt},
      {"four parts", good + ".x", CertificateError::Malformed},
      {"two parts", "TARVOLKCERT1." + payload_part, CertificateError::Malformed},
      {"lower-case prefix", "tarvolkcert1" + good.substr(12), CertificateError::Malformed},
      {"statement prefix", statement_prefixed, CertificateError::Malformed},
      {"padded payload", "TARVOLKCERT1." + payload_part + "=." + sig_part, CertificateError::Malformed},
      {"payload outside the alphabet", "TARVOLKCERT1." + payload_part + "+." + sig_part, CertificateError::Malformed},
      {"63-byte signature", "TARVOLKCERT1." + payload_part + "." + base64url_encode(sig.substr(0, 63)), CertificateError::Malformed},
      {"65-byte signature", "TARVOLKCERT1." + payload_part + "." + base64url_encode(sig + "x"), CertificateError::Malformed},
      {"empty signature", "TARVOLKCERT1." + payload_part + ".", CertificateError::Malformed},
      {"signed by a stranger", cert_token(json::compact(cert().to_json()), &stranger), CertificateError::BadSignature},
      {"non-canonical scalar", "TARVOLKCERT1." + payload_part + "." + base64url_encode(malleated), CertificateError::BadSignature},
      {"payload changed", "TARVOLKCERT1." + base64url_encode(json::compact(cert(kNow - 11).to_json())) + "." + sig_part, CertificateError::BadSignature},
      {"not JSON", cert_token("not json"), CertificateError::Malformed},
      {"version 2", cert_token(R"({"v":2,"account":"a","device":")" + key_text(device.pub) + R"(","name":"n","kind":"computer","issued":1,"expires":1999999999})"), CertificateError::Malformed},
      {"duplicate key", cert_token(R"({"v":1,"account":"a","account":"b","device":")" + key_text(device.pub) + R"(","name":"n","kind":"computer","issued":1,"expires":1999999999})"), CertificateError::Malformed},
      {"negative time", cert_token(R"({"v":1,"account":"a","device":")" + key_text(device.pub) + R"(","name":"n","kind":"computer","issued":-1,"expires":1999999999})"), CertificateError::Malformed},
      {"fractional time", cert_token(R"({"v":1,"account":"a","device":")" + key_text(device.pub) + R"(","name":"n","kind":"computer","issued":1.5,"expires":1999999999})"), CertificateError::Malformed},
      {"unknown kind", cert_token(R"({"v":1,"account":"a","device":")" + key_text(device.pub) + R"(","name":"n","kind":"tablet","issued":1,"expires":1999999999})"), CertificateError::Malformed},
      {"missing name", cert_token(R"({"v":1,"account":"a","device":")" + key_text(device.pub) + R"(","kind":"phone","issued":1,"expires":1999999999})"), CertificateError::Malformed},
      {"bad device key", cert_token(R"({"v":1,"account":"a","device":"abc","name":"n","kind":"phone","issued":1,"expires":1999999999})"), CertificateError::Malformed},
      {"extra keys ignored", cert_token(R"({"v":1,"account":"a","device":")" + key_text(device.pub) + R"(","name":"n","kind":"phone","issued":1,"expires":1999999999,"extra":[1]})"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = trust.verify(c.token);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << to_string(r.error());
    } else {
      // The text after << is evaluated only when the expectation fails, so error() isn't asked of
      // a successful result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << to_string(r.error());
    }
  }
  // A certificate token where a statement is expected: wrong prefix. The same
  // signature under the statement prefix: the domain tags differ.
  EXPECT_EQ(trust.verify_email_statement(good).error(), CertificateError::Malformed);
  EXPECT_EQ(trust.verify_email_statement(statement_prefixed).error(), CertificateError::BadSignature);
  // No keys at all: nothing verifies.
  EXPECT_EQ(Trust({}, clock).verify(good).error(), CertificateError::BadSignature);
}

TEST_F(TokenTest, KeysFromTheEnvironmentVerifyAfterTheBuiltInOne) {
  KeyPair extra;
  std::string token = cert_token(json::compact(cert().to_json()), &extra);
  EXPECT_EQ(trust.verify(token).error(), CertificateError::BadSignature);
  // The signer's key comes last, after the built-in one and the fixture's, so verification has to
  // go on past keys that don't match.
  Trust with_extra = Trust::from_env_value(key_text(service.pub) + "," + key_text(extra.pub), clock);
  auto r = with_extra.verify(token);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Studio");
  EXPECT_EQ(r->kind, DeviceKind::Computer);
}

TEST_F(TokenTest, ValidityWindows) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t issued, expires;
    std::optional<CertificateError> error;
  };
  // Both ends allow 300 seconds of clock difference, the edge included, and each is tested by
  // itself, so an expiry before the issue time can pass. The rows near the largest time catch
  // overflow: max + 300 wraps round to 299, which would make a certificate that practically never
  // ends look expired.
  const std::vector<Case> cases = {
      {"issued at the edge", kNow + 300, kNow + 3600, std::nullopt},
      {"issued a second later", kNow + 301, kNow + 3600, CertificateError::NotYetValid},
      {"expired at the edge", kNow - 3600, kNow - 300, std::nullopt},
      {"expired a second earlier", kNow - 3600, kNow - 301, CertificateError::Expired},
      {"expiry near the largest time", 0, max - 100, std::nullopt},
      {"expiry the largest time", 0, max, std::nullopt},
      {"issued the largest time", max, max, CertificateError::NotYetValid},
      {"fails both: not yet valid first", kNow + 1000, kNow - 1000, CertificateError::NotYetValid},
      {"expires before issued, passes both", kNow + 100, kNow - 100, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = trust.verify(cert_token(cert(c.issued, c.expires)));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << to_string(r.error());
    }
    // Statements follow the same window, so each row is run again with one; here only acceptance
    // is compared, not the error.
    auto s = statement();
    s.issued = c.issued;
    s.expires = c.expires;
    EXPECT_EQ(trust.verify_email_statement(statement_token(s)).ok(), !c.error) << c.name << " (statement)";
  }
}

TEST_F(TokenTest, ClockBefore1970) {
  // A time before 1970 counts as 0. Cast to unsigned, -5000 would become a huge number and
  // everything would look expired. From 0, all 12345 seconds remain, and an issue time of 301 is
  // one second past the 300 allowed.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5000)));
  auto c = cert(0, 12345);
  auto r = trust.verify(cert_token(c));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->remaining(clock), 12345u);
  EXPECT_EQ(trust.verify(cert_token(cert(301, 12345))).error(), CertificateError::NotYetValid);
}

// The time left stops at 0 instead of wrapping below it. The 300 seconds of tolerance aren't
// counted: at its expiry time a certificate has 0 left, though verify() still accepts it.
TEST_F(TokenTest, Remaining) {
  EXPECT_EQ(cert(0, kNow - 60).remaining(clock), 0u);
  EXPECT_EQ(cert(0, kNow).remaining(clock), 0u);
  EXPECT_EQ(cert(0, kNow + 86400).remaining(clock), 86400u);
}

// The token itself is checked first, then the device, then the account. So an expired token with a
// wrong peer is Expired, and a wrong device with a wrong account is WrongDevice. Accounts are
// compared exactly: a trailing space is enough to differ.
TEST_F(TokenTest, PeerChecks) {
  KeyPair other;
  std::string token = cert_token(cert());
  EXPECT_TRUE(trust.check_peer(token, device.pub, "acct-1").ok());
  EXPECT_EQ(trust.check_peer(token, other.pub, "acct-2").error(), CertificateError::WrongDevice);
  EXPECT_EQ(trust.check_peer(token, device.pub, "acct-2").error(), CertificateError::WrongAccount);
  EXPECT_EQ(trust.check_peer(token, device.pub, "acct-1 ").error(), CertificateError::WrongAccount);
  EXPECT_EQ(trust.check_peer(cert_token(cert(0, kNow - 1000)), other.pub, "x").error(), CertificateError::Expired);

  std::string st = statement_token(statement());
  auto ok = trust.check_email_peer(st, device.pub);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->email, "anna@example.com");
  EXPECT_EQ(trust.check_email_peer(st, other.pub).error(), CertificateError::WrongDevice);
  EXPECT_EQ(to_error(CertificateError::WrongDevice).to_string(), "the certificate is for a different device");
}

// An address that normalising would change is refused rather than corrected, even under a good
// signature, so callers can compare a verified address as plain text.
TEST_F(TokenTest, StatementAddressMustAlreadyBeNormalised) {
  struct Case {
    const char* email;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"anna@example.com", true},
      {"anna@xn--bcher-kva.example", true},
      {"Anna@example.com", false},
      {"anna@B\xC3\xBC" "cher.example", false},
      {"anna@EXAMPLE.com", false},
      {" anna@example.com", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    auto r = trust.verify_email_statement(statement_token(statement(c.email)));
    EXPECT_EQ(r.ok(), c.ok) << c.email;
    // The second condition keeps error() from being read when a bad address was wrongly accepted;
    // the expectation above has already reported that.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), CertificateError::Malformed) << c.email;
    }
  }
}

TEST_F(TokenTest, TagsAndKeyProofMessage) {
  EXPECT_EQ(certificate_tag().size(), 30u);
  EXPECT_EQ(statement_tag().size(), 27u);
  EXPECT_EQ(key_proof_tag().size(), 20u);
  // Each tag ends in its only zero byte, so no tag can be the beginning of another and the signed
  // bytes show where the tag stops. A signature made for one purpose therefore doesn't fit
  // another.
  for (auto tag : {certificate_tag(), statement_tag(), key_proof_tag()}) {
    EXPECT_EQ(tag.back(), '\0');
    EXPECT_EQ(tag.find('\0'), tag.size() - 1);
  }
  EXPECT_NE(certificate_tag(), statement_tag());
  std::string msg = registration_message(" chal\n");
  // 20 bytes of tag and 6 of challenge. The challenge is kept as given, its space and newline
  // included.
  EXPECT_EQ(msg.size(), 26u);
  EXPECT_EQ(msg.substr(20), " chal\n");
  EXPECT_EQ(signed_bytes("ab", "cd"), "abcd");
}

}  // namespace
}  // namespace kv::account
