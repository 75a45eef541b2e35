#pragma once
// A wake-up for coroutines that share one strand: waiters park on their own timer
// and `notify` wakes every one of them. Waiters re-check their condition.

#include <asio.hpp>

#include <memory>
#include <vector>

namespace kv::p2p {

class Signal {
 public:
  asio::awaitable<void> wait() {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // False when nobody was waiting.
  bool notify() {
    if (waiters_.empty()) return false;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w->cancel();
    return true;
  }

 private:
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace kv::p2p
