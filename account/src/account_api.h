#pragma once
// What the application shell uses of account and device trust: the pinned service keys
// and the records that account events carry unchanged. The shell calls only this.

#include <memory>
#include <string>

namespace kv::account {

// The trusted account-service keys (account/src/token.h).
class Trust;

// The outcome of a share invitation; carried through the loop unread.
struct InviteOutcome {
  std::string text;
};

// One computer of the account; carried through the loop unread.
struct AccountComputer {
  std::string name;
  std::string endpoint;
};

class AccountService {
 public:
  virtual ~AccountService() = default;
  // The built-in service key, then those of TARVOLK_SERVICE_KEY.
  virtual std::shared_ptr<const Trust> pinned_trust() = 0;
};

}  // namespace kv::account
