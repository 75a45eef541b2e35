#pragma once
// The async runtime: an Asio io_context run by 2 worker threads (network tasks, timers,
// signals) and a pool for blocking jobs. The main thread waits on it only with a time
// limit read on the injected clock.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "core/src/clock.h"
#include "core/src/clock_wait.h"
#include "core/src/error.h"

namespace kv::shell {

class Runtime {
 public:
  static constexpr int kWorkers = 2;
  static constexpr int kBlockingThreads = 4;

  // Starts the worker threads ("tarvolk-rt-0", "tarvolk-rt-1") and the blocking pool.
  static Result<std::unique_ptr<Runtime>> start();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs a task to its end on the runtime; nobody waits for it.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    asio::co_spawn(io_, wrap_detached(std::move(task)), asio::detached);
  }

  // Runs `task` on the runtime and waits on the calling thread for at most `limit` on
  // `clock`, counted from before the task starts. None when the limit passed first (the
  // task goes on; its result is dropped) or when the task ended with an exception.
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> task, Clock& clock, Clock::Duration limit);
  // The same for a task without a result: true when it finished in time.
  bool block_on(asio::awaitable<void> task, Clock& clock, Clock::Duration limit);

 private:
  Runtime() : work_(asio::make_work_guard(io_)), blocking_(kBlockingThreads) {}

  template <class T>
  static asio::awaitable<void> wrap_detached(asio::awaitable<T> task) {
    try {
      co_await std::move(task);
    } catch (...) {
      // A task's failure is its own to report; it never takes the runtime down.
    }
  }

  template <class T>
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

template <class T>
std::optional<T> Runtime::block_on(asio::awaitable<T> task, Clock& clock, Clock::Duration limit) {
  auto waiter = std::make_shared<Waiter<T>>();
  auto run = [](asio::awaitable<T> t, std::shared_ptr<Waiter<T>> w) -> asio::awaitable<void> {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(t));
    } catch (...) {
    }
    std::lock_guard lock(w->mu);
    w->value = std::move(value);
    w->done = true;
    w->cv.notify_all();
  };
  // Whatever the task has done, its deadline is already set.
  const auto deadline = clock.now() + limit;
  asio::co_spawn(io_, run(std::move(task), waiter), asio::detached);
  std::unique_lock lock(waiter->mu);
  if (!wait_until(clock, waiter->cv, lock, deadline, [&] { return waiter->done; })) return std::nullopt;
  return std::move(waiter->value);
}

inline bool Runtime::block_on(asio::awaitable<void> task, Clock& clock, Clock::Duration limit) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  return block_on<bool>(wrapped(std::move(task)), clock, limit).has_value();
}

}  // namespace kv::shell
