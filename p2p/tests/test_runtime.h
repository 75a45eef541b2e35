#pragma once
// An io_context with two threads, like the program's runtime (or with as many as asked),
// for tests that run one awaitable at a time to its end.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace kv::p2p::test_support {

// Polls `done` until it holds or `limit` of real time has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mu_);
        ++finished_;
        done_.notify_all();
      });
    }
  }
  // Lets queued work (closes, stream resets) run out first: a handler dropped unrun
  // by a stopped context may free an endpoint while Asio is tearing down its strands.
  ~Runtime() {
    guard_.reset();
    {
      std::unique_lock lock(mu_);
      done_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_ == threads_.size(); });
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs `a` and gives its value; a run that hangs ends the test program. The bound only
  // catches a hang: a stress run under the sanitizers on a busy machine of two cores may
  // take minutes, and it stays below CTest's own limit so that the failure says where.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    auto f = asio::co_spawn(
        io_, [out, a = std::move(a)]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(a)); },
        asio::use_future);
    if (f.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    f.get();
    return std::move(**out);
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t finished_ = 0;
};

}  // namespace kv::p2p::test_support
