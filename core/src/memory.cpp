#include "core/src/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kv {

namespace {

using Steady = std::chrono::steady_clock;

// What a closed connection holds is often freed a while after its end (its draining
// time, tasks still finishing), so a trim at the end is followed by one a little later.
constexpr std::chrono::seconds kSecondTrim{3};

// One thread, started with the first idle trim, sleeps until a later trim is due.
class LaterTrim {
 public:
  void at(Steady::time_point when) {
    std::lock_guard lock(mu_);
    due_ = when;
    if (!thread_) {
      thread_.emplace([this] { run(); });
      thread_->detach();
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!due_) {
        cv_.wait(lock);
        continue;
      }
      const auto when = *due_;
      if (Steady::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      due_.reset();
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Steady::time_point> due_;
  std::optional<std::thread> thread_;
};

}  // namespace

void release_freed_memory(bool idle) {
  using namespace std::chrono;
  static std::atomic<int64_t> last{0};
  const int64_t now = duration_cast<milliseconds>(Steady::now().time_since_epoch()).count();
  int64_t before = last.load();
  if (!idle && now - before < 1000) return;
  if (!last.compare_exchange_strong(before, now) && !idle) return;
  ::malloc_trim(0);
  if (idle) {
    // Kept for the life of the process: the thread may sleep in it at exit.
    static LaterTrim* later = new LaterTrim;
    later->at(Steady::now() + kSecondTrim);
  }
}

namespace {

// One thread, started with the first hand-over, frees what it is given in order.
class Freer {
 public:
  void add(std::function<void()> free, size_t bytes) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(free), bytes);
    ++handed_;
    if (!thread_) {
      thread_.emplace([this] { run(); });
      thread_->detach();
    }
    cv_.notify_all();
  }
  void settle() {
    std::unique_lock lock(mu_);
    const uint64_t until = handed_;
    cv_.wait(lock, [&] { return freed_ >= until; });
  }

 private:
  static constexpr size_t kTrimAfter = size_t{1} << 20;

  void run() {
    std::unique_lock lock(mu_);
    size_t since_trim = 0;
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto [free, bytes] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      free();
      free = nullptr;
      since_trim += bytes;
      const bool large = since_trim >= kTrimAfter;
      lock.lock();
      if (queue_.empty() || large) {
        lock.unlock();
        release_freed_memory(large);
        if (large) since_trim = 0;
        lock.lock();
      }
      ++freed_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::function<void()>, size_t>> queue_;
  uint64_t handed_ = 0, freed_ = 0;
  std::optional<std::thread> thread_;
};

// Kept for the life of the process: the thread may be freeing at exit.
Freer& freer() {
  static Freer* f = new Freer;
  return *f;
}

}  // namespace

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

void free_elsewhere(std::function<void()> free, size_t bytes) { freer().add(std::move(free), bytes); }

void settle_freed() { freer().settle(); }

}  // namespace kv
