#pragma once
// The worker pool of an enrichment stage: workers take jobs by an atomic counter, do
// the work and send outcomes over a bounded channel; the calling thread collects them
// and writes them in batches, at least once a second while they arrive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "index/src/enrich/enrich.h"
#include "index/src/scan_types.h"
#include "platform/src/priority/background.h"

namespace kv::index::enrich {

// A bounded queue between the workers and the collector. `close` wakes everyone:
// senders then fail, and the receiver drains what is left.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // The next item, or none after `wait` passed (or when closed and empty).
  std::optional<T> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, wait, [&] { return closed_ || !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void sender_done() {
    std::lock_guard lock(mu_);
    --senders_;
    not_empty_.notify_all();
  }
  // True once every sender ended and nothing is left.
  bool drained() {
    std::lock_guard lock(mu_);
    return senders_ == 0 && items_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  size_t capacity_;
  size_t senders_ = 0;
  bool closed_ = false;
};

struct PoolLimits {
  // Outcomes waiting between workers and collector.
  size_t capacity = 512;
  // A batch is written once it holds this many.
  size_t batch = kChunk;
};

// Runs `work` on every job with up to `workers` threads and writes the outcomes with
// `write` on the calling thread. `work` gives none when the file got no outcome (the
// drive went: it sets `gone` itself). Returns the first write error, or an error when
// a worker thread failed outside its guard, always after every thread has ended.
template <class JobT, class Out>
Status run_pool(uint32_t workers, const std::vector<JobT>& jobs, const PassOptions& pass, ScanControl& control,
                std::atomic<bool>& gone, PoolLimits limits, const std::function<std::optional<Out>(const JobT&)>& work,
                const std::function<Status(std::vector<Out>&)>& write) {
  if (jobs.empty()) return ok();
  size_t threads = std::min<size_t>(std::max<uint32_t>(workers, 1), jobs.size());
  Channel<Out> channel(limits.capacity);
  std::atomic<size_t> next{0};
  std::atomic<bool> abort{false};
  std::mutex failed_mu;
  std::optional<std::string> thread_failure;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) channel.add_sender();
  for (size_t i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      try {
        if (pass.background) (void)platform::enter_background();
        for (;;) {
          if (control.cancelled() || gone.load() || abort.load()) break;
          size_t at = next.fetch_add(1);
          if (at >= jobs.size()) break;
          control.give_way();
          auto out = work(jobs[at]);
          if (out && !channel.send(std::move(*out))) break;
        }
      } catch (...) {
        std::lock_guard lock(failed_mu);
        if (!thread_failure) thread_failure = crash_message(std::current_exception());
        abort = true;
      }
      channel.sender_done();
    });
  }
  Clock& clock = control.clock();
  std::vector<Out> batch;
  auto last_write = clock.now();
  std::optional<Error> failure;
  for (;;) {
    auto got = channel.receive(std::chrono::milliseconds(250));
    if (got) batch.push_back(std::move(*got));
    bool ended = channel.drained();
    bool due = clock.now() - last_write > std::chrono::seconds(1);
    if (!batch.empty() && (batch.size() >= limits.batch || ended || due)) {
      auto written = write(batch);
      batch.clear();
      if (!written.ok()) {
        failure = written.error();
        abort = true;
        channel.close();
        break;
      }
      last_write = clock.now();
    }
    if (ended && batch.empty()) break;
  }
  for (auto& t : pool) t.join();
  if (failure) return *failure;
  if (thread_failure) return Error("an enrichment worker stopped: " + *thread_failure);
  return ok();
}

}  // namespace kv::index::enrich
