/*
 * Hands queued jobs to detached threads, or to the caller of run_one on a pool without threads.
 * Submitters and threads meet in one Shared, which each thread co-owns, so the queue outlives the
 * Pool object. Takers read from the front; newest_first only decides which end submit pushes to.
 * Jobs run outside the lock, so a slow one doesn't hold up submit.
 */
#include "library/src/pool.h"

#include <system_error>
#include <thread>

#include "platform/src/thread.h"

namespace kv::library {

Pool Pool::manual(bool newest_first) {
  auto s = std::make_shared<Shared>();
  s->newest_first = newest_first;
  return Pool(std::move(s));
}

Pool Pool::start(const std::string& name, unsigned count, bool newest_first) {
  Pool pool = manual(newest_first);
  for (unsigned i = 0; i < count; ++i) {
    std::string thread_name = name + "-" + std::to_string(i);
    try {
      std::thread([s = pool.s_, thread_name] {
        platform::set_thread_name(thread_name);
        for (;;) {
          Job job;
          {
            std::unique_lock lock(s->mu);
            s->cv.wait(lock, [&] { return !s->jobs.empty(); });
            job = std::move(s->jobs.front());
            s->jobs.pop_front();
          }
          job(false);
        }
      }).detach();
    } catch (const std::system_error&) {
      // The pool works with the threads it has.
    }
  }
  return pool;
}

void Pool::submit(Job job) {
  Job shed;
  {
    std::lock_guard lock(s_->mu);
    if (s_->newest_first) {
      s_->jobs.push_front(std::move(job));
      // Checked after the push: a 301st job drops the back one, the oldest, and 300 stay.
      if (s_->jobs.size() > kMaxWaiting) {
        shed = std::move(s_->jobs.back());
        s_->jobs.pop_back();
      }
    } else {
      s_->jobs.push_back(std::move(job));
    }
  }
  s_->cv.notify_one();
  // Runs once the lock is released, since a job that submits here again would lock the same mutex
  // twice.
  if (shed) shed(true);
}

bool Pool::run_one() {
  Job job;
  {
    std::lock_guard lock(s_->mu);
    if (s_->jobs.empty()) return false;
    job = std::move(s_->jobs.front());
    s_->jobs.pop_front();
  }
  job(false);
  return true;
}

size_t Pool::waiting() const {
  std::lock_guard lock(s_->mu);
  return s_->jobs.size();
}

}  // namespace kv::library
