// Runs a coroutine on a benchmark's runtime and waits for it, within a limit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace kv::bench {

// Every one of `all` at once; their results in order, or none when one of them made no
// end within `limit` of the start.
template <class T>
std::optional<std::vector<T>> all_within(asio::io_context& io, std::vector<asio::awaitable<T>> all,
                                         std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto wrapped = [](asio::awaitable<T> a, std::shared_ptr<std::promise<T>> done) -> asio::awaitable<void> {
    done->set_value(co_await std::move(a));
  };
  std::vector<std::future<T>> results;
  for (auto& a : all) {
    auto done = std::make_shared<std::promise<T>>();
    results.push_back(done->get_future());
    asio::co_spawn(io, wrapped(std::move(a), done), asio::detached);
  }
  std::vector<T> out;
  for (auto& r : results) {
    if (r.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    out.push_back(r.get());
  }
  return out;
}

// `a`'s result, or none when it made no end within `limit` (a stall is a finding, not a
// figure: the caller stops the run). The result need not be default-constructible.
template <class T>
std::optional<T> run_within(asio::io_context& io, asio::awaitable<T> a, std::chrono::seconds limit) {
  std::vector<asio::awaitable<T>> one;
  one.push_back(std::move(a));
  auto results = all_within(io, std::move(one), limit);
  if (!results) return std::nullopt;
  return std::move(results->front());
}

// Stops a run that stalled: says so on standard error as `what` "made no end within N s;
// stopping", removes the run's folder and ends the process.
[[noreturn]] inline void stop_stalled(const char* what, std::chrono::seconds limit, const std::filesystem::path& dir) {
  std::fprintf(stderr, "%s made no end within %lld s; stopping\n", what, static_cast<long long>(limit.count()));
  std::fflush(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(1);
}

}  // namespace kv::bench
