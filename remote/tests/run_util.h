#pragma once
// Runs coroutines to completion on a test's io_context.
// The task must finish; other spawned tasks may stay suspended.

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace kv::remote::testing {

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // Runs only until this task is done: other tasks may still be waiting.
  ctx.restart();
  while (!out && ctx.run_one() > 0) {
  }
  return std::move(*out);
}

}  // namespace kv::remote::testing
