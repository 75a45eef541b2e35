#pragma once
// The Library's request pools: a fixed set of detached threads answering queued jobs,
// either in arrival order or newest first. A newest-first pool keeps at most 300 jobs
// waiting and answers the oldest one "busy" at once when more arrive.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kv::library {

class Pool {
 public:
  // A job is run once: `busy` true when the pool shed it instead of running it.
  using Job = std::function<void(bool busy)>;
  static constexpr size_t kMaxWaiting = 300;

  // Starts `count` threads named "{name}-{n}"; a thread that can't start is skipped.
  static Pool start(const std::string& name, unsigned count, bool newest_first);
  // A pool without threads: jobs wait until `run_one` takes them (for tests).
  static Pool manual(bool newest_first);

  // Queues the job; a job shed from a full newest-first queue runs here with busy true.
  void submit(Job job);
  // Runs the next queued job on the calling thread; false when none waits.
  bool run_one();
  size_t waiting() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool newest_first = false;
  };
  explicit Pool(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace kv::library
