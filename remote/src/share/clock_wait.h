#pragma once
// Waiting inside a coroutine on an injected Clock: short real-time slices, the clock
// read between them, so a FakeClock moved past the deadline ends the wait at once. A
// wait on the system clock with no condition to watch sleeps until its deadline.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/clock.h"

namespace kv::remote::share {

inline constexpr std::chrono::milliseconds kWaitSlice{20};

// Until `done()` holds (when given) or the deadline has passed on `clock`. The caller
// names its condition: g++ 12 mishandles temporaries inside a co_await expression.
inline asio::awaitable<void> wait_on_clock(Clock& clock, Clock::TimePoint deadline,
                                           const std::function<bool()>* done = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const bool whole = !done && &clock == &system_clock();
  while (!(done && (*done)()) && clock.now() < deadline) {
    if (whole) {
      timer.expires_at(deadline);
    } else {
      timer.expires_after(kWaitSlice);
    }
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace kv::remote::share
