// Tokens come from peers; their payloads are read once the signature checks out. The
// input is tried as a whole token, and signed with a trusted key as a payload of both kinds.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/src/token.h"

namespace {
struct Keys {
  kv::account::PublicKey pub{};
  std::array<uint8_t, 64> secret{};
  Keys() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[32] = {7};
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys keys;
  static kv::FakeClock clock;
  static kv::account::Trust trust({keys.pub}, clock);
  using namespace kv::account;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)trust.verify(input);
  (void)trust.verify_email_statement(input);
  (void)parse_public_key(input);
  (void)trust.verify(sign_token(kCertificatePrefix, certificate_tag(), input, keys.secret));
  (void)trust.check_email_peer(sign_token(kStatementPrefix, statement_tag(), input, keys.secret), keys.pub);
  return 0;
}
