// `kvtool email` and `kvtool token` from outside, as scripts use them.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "account/src/token.h"
#include "core/src/process.h"

namespace kv::account {
namespace KV_UNITY_ID {

TEST(Kvtool, EmailAndTokenCommands) {
  const std::string tool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "kvtool isn't built";
  ASSERT_GE(sodium_init(), 0);
  // Only the service key signs anything here. The device and the other peer need just their public
  // keys, so both of their secrets go into the same scratch array, the second overwriting the
  // first.
  PublicKey service{}, device{}, other{};
  std::array<uint8_t, 64> service_secret{}, scratch{};
  crypto_sign_keypair(service.data(), service_secret.data());
  crypto_sign_keypair(device.data(), scratch.data());
  crypto_sign_keypair(other.data(), scratch.data());
  // The tool runs as a process of its own and can't be given a fake clock, so the times below are
  // set around the real one: issued 10 seconds ago, expiring in an hour.
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));

  DeviceCertificate dc;
  dc.account = "acct-9";
  dc.device = device;
  dc.name = "Den";
  dc.issued = now - 10;
  dc.expires = now + 3600;
  std::string cert = sign_token(kCertificatePrefix, certificate_tag(), json::compact(dc.to_json()), service_secret);
  EmailStatement s;
  s.email = "bo@example.com";
  s.device = device;
  s.issued = now - 10;
  s.expires = now + 3600;
  std::string statement = sign_token(kStatementPrefix, statement_tag(), json::compact(s.to_json()), service_secret);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // empty: not compared
  };
  // Exit code 0 goes with a result on standard output, 1 with the reason for a refusal, also on
  // standard output, and 2 with arguments that don't fit the command: `--peer` without `--account`
  // for a certificate, `--account` for an email statement, a key that can't be read, or no
  // address. With both the device and the account wrong, the device is reported. The address
  // literal is split after \xBC because a hex escape would otherwise take in the "c" that follows.
  const std::vector<Case> cases = {
      {{"email", "normalize", " Bo@B\xC3\xBC" "cher.Example "}, 0, "bo@xn--bcher-kva.example\n"},
      {{"email", "normalize", "bo @example.com"}, 1, "not an email address\n"},
      {{"token", "check", "cert", cert}, 0, json::compact(dc.to_json()) + "\n"},
      {{"token", "check", "cert", cert, "--peer", key_text(device), "--account", "acct-9"}, 0, json::compact(dc.to_json()) + "\n"},
      {{"token", "check", "cert", cert, "--peer", key_text(other), "--account", "acct-1"}, 1, "the certificate is for a different device\n"},
      {{"token", "check", "cert", cert, "--peer", key_text(device), "--account", "acct-1"}, 1, "the device belongs to a different account\n"},
      {{"token", "check", "email", statement, "--peer", key_text(device)}, 0, json::compact(s.to_json()) + "\n"},
      {{"token", "check", "email", cert}, 1, "not a Kelvarun certificate\n"},
      {{"token", "check", "cert", cert, "--peer", key_text(device)}, 2, ""},
      {{"token", "check", "email", statement, "--account", "a"}, 2, ""},
      {{"token", "check", "cert", cert, "--peer", "zz", "--account", "a"}, 2, ""},
      {{"email", "normalize"}, 2, ""},
  };
  for (const auto& c : cases) {
    // The service key was made a moment ago, so the tool can know it only through this variable.
    // Without it, the rows that expect a good signature would fail.
    auto out = process::run({.program = tool, .args = c.args, .time_limit = std::chrono::seconds(20),
                             .extra_env = {"TARVOLK_SERVICE_KEY=" + key_text(service)}});
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->exit_code, c.exit_code) << c.args[0] << " " << c.args[1] << ": " << out->out << out->err;
    if (!c.out.empty()) {
      EXPECT_EQ(out->out, c.out) << c.args[0] << " " << c.args[1];
    }
  }
}

}  // namespace
}  // namespace kv::account
