/*
 * Hands the shell its account service through the abstract interface, as a stateless object that
 * builds the pinned trust on request.
 */
#include "account/src/account_api.h"

namespace kv::account {
namespace {

class PinnedAccountService final : public AccountService {
 public:
  std::shared_ptr<const Trust> pinned_trust() override { return std::make_shared<const Trust>(Trust::pinned()); }
};

}  // namespace

std::shared_ptr<AccountService> make_account_service() { return std::make_shared<PinnedAccountService>(); }

}  // namespace kv::account
