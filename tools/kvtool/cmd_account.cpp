// kvtool email / token: e-mail normalisation and the offline checks of service-signed tokens.

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "account/src/email.h"
#include "account/src/token.h"
#include "core/src/json.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using namespace kv::account;

// Registers two commands whose handlers take an argument list, print one answer and return the
// exit status. An address goes through a single normalising call. A token check gathers its
// options, refuses combinations the chosen kind can't use, and then asks one of four checks of the
// pinned Trust. A rejected address or token is an ordinary answer: its reason goes to standard
// output with status 1.
int email_command(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "normalize") return kvtool::usage_error("usage: kvtool email normalize TEXT");
  auto out = kv::email::normalize_email(args[1]);
  if (!out) {
    std::cout << "not an email address\n";
    return 1;
  }
  std::cout << *out << '\n';
  return 0;
}

int token_command(const std::vector<std::string>& args) {
  const char* usage = "usage: kvtool token check cert|email TOKEN [--peer HEX] [--account A]";
  if (args.size() < 3 || args[0] != "check" || (args[1] != "cert" && args[1] != "email")) return kvtool::usage_error(usage);
  bool cert = args[1] == "cert";
  const std::string& token = args[2];
  std::optional<PublicKey> peer;
  std::optional<std::string> account;
  // Options come in pairs from index 3, so the length test keeps args[i + 1] in range: five
  // arguments make one pair, four stop at a missing value. A repeated option keeps its last value.
  for (size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return kvtool::usage_error(usage);
    if (args[i] == "--peer") {
      auto key = parse_public_key(args[i + 1]);
      if (!key.ok()) return kvtool::usage_error("--peer: " + key.error().to_string());
      peer = *key;
    } else if (args[i] == "--account") {
      account = args[i + 1];
    } else {
      return kvtool::usage_error(usage);
    }
  }
  if (cert && peer.has_value() != account.has_value())
    return kvtool::usage_error("a certificate is checked against a peer with both --peer and --account");
  if (!cert && account) return kvtool::usage_error("an email statement has no account; use --peer only");

  Trust trust = Trust::pinned();
  auto report = [](const auto& checked) {
    if (!checked.ok()) {
      std::cout << to_string(checked.error()) << '\n';
      return 1;
    }
    kvtool::print_json_line(kv::json::compact(checked->to_json()));
    return 0;
  };
  // Testing peer is enough before dereferencing account: a certificate given just one of the two
  // was refused above.
  if (cert) return peer ? report(trust.check_peer(token, *peer, *account)) : report(trust.verify(token));
  return peer ? report(trust.check_email_peer(token, *peer)) : report(trust.verify_email_statement(token));
}

kvtool::Register email_reg("email", {{"normalize TEXT", "the address as e-mail statements compare it"}}, email_command);
kvtool::Register token_reg("token",
                           {{"check cert|email TOKEN [--peer HEX] [--account A]",
                             "check a device certificate or an e-mail statement against the service keys"}},
                           token_command);

}  // namespace
