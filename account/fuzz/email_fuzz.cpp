// Addresses are typed by users and sent by peers; answers come from the account service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/src/client.h"
#include "account/src/email.h"
#include "account/src/records.h"

// Runs one input through the e-mail normaliser and then through the decoder of each account answer
// record, all in one process with no network. A rejected address or an undecodable body is a
// normal outcome, so those results are dropped. The single property tested is that normalising an
// accepted address again must succeed and give the same text, and a trap turns a breach into a
// crash the fuzzer records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto once = kv::email::normalize_email(input);
  if (once) {
    // The normal form is a fixed point.
    auto twice = kv::email::normalize_email(*once);
    if (!twice || *twice != *once) __builtin_trap();
  }
  using kv::account::AccountClient;
  (void)AccountClient::decode<kv::account::PollResponse>(input);
  (void)AccountClient::decode<kv::account::ComputersResponse>(input);
  (void)AccountClient::decode<kv::account::InviteOutcome>(input);
  (void)AccountClient::decode<kv::account::EmailSession>(input);
  (void)AccountClient::decode<kv::account::SignIn>(input);
  (void)AccountClient::decode<kv::account::Session>(input);
  (void)AccountClient::decode<kv::account::EmailStartResponse>(input);
  (void)AccountClient::decode<kv::account::ChallengeResponse>(input);
  (void)AccountClient::decode<kv::account::CertificateResponse>(input);
  (void)AccountClient::decode<kv::account::StatementResponse>(input);
  (void)AccountClient::decode<kv::account::ErrorResponse>(input);
  (void)AccountClient::decode<kv::account::Empty>(input);
  return 0;
}
