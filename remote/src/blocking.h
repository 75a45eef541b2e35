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

// g++ 12 may destroy a temporary of a co_await expression twice: callers name the
// closure they pass. `f` returns a Result; an exception it throws becomes the failure "a blocking task
// failed: {what}".
template <class F>
auto on_pool(asio::any_io_executor pool, F f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
    try {
      co_return std::optional<R>(f());
    } catch (const std::exception& e) {
      co_return std::optional<R>(R(Error(std::string("a blocking task failed: ") + e.what())));
    } catch (...) {
      co_return std::optional<R>(R(Error("a blocking task failed")));
    }
  };
  std::optional<R> out = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace kv::remote
