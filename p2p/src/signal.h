#pragma once
// A wake-up for coroutines that share one strand: `notify` wakes every waiter, and
// waiters re-check their condition. A waiter is its own completion handler, kept here
// until the wake-up posts it back to its executor: no timer to make, queue and cancel.

#include <asio.hpp>

#include <vector>

namespace kv::p2p {

class Signal {
 public:
  asio::awaitable<void> wait() {
    auto park = [this](Handler handler) { waiters_.push_back(std::move(handler)); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
  }

  // False when nobody was waiting. Waiters resume later on their executor, never
  // inside this call.
  bool notify() {
    if (waiters_.empty()) return false;
    for (auto& w : waiters_) asio::post(std::move(w));
    waiters_.clear();
    return true;
  }

 private:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  std::vector<Handler> waiters_;
};

}  // namespace kv::p2p
