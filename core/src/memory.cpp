#include "core/src/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

}  // namespace kv
