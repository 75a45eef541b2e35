#pragma once
// What the application shell uses of account and device trust: the pinned service keys
// and the records that account events carry unchanged. The shell calls only this.

#include <memory>
#include <string>

#include "account/src/records.h"
#include "account/src/token.h"

namespace kv::account {

class AccountService {
 public:
  virtual ~AccountService() = default;
  // The built-in service key, then those of TARVOLK_SERVICE_KEY.
  virtual std::shared_ptr<const Trust> pinned_trust() = 0;
};

// The real service: `Trust::pinned` on the system clock.
std::shared_ptr<AccountService> make_account_service();

}  // namespace kv::account
