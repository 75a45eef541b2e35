#pragma once
// Runs a blocking call on a pool and waits for it without blocking the caller's thread.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/error.h"

namespace kv::remote {

// `f()`, which returns a Result; an exception it throws becomes the failure "a blocking
// task failed: {what}".
template <class F>
auto guarded(F& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (const std::exception& e) {
    return R(Error(std::string("a blocking task failed: ") + e.what()));
  } catch (...) {
    return R(Error("a blocking task failed"));
  }
}

// `guarded(f)` on `pool`. g++ 12 may destroy a temporary of a co_await expression twice:
// callers name the closure they pass.
template <class F>
auto on_pool(asio::any_io_executor pool, F f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
    co_return std::optional<R>(guarded(f));
  };
  std::optional<R> out = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace kv::remote
