#pragma once
// The channel through which every thread reaches the main thread: an unbounded
// first-in-first-out queue plus an eventfd that wakes the main loop. Posting never
// blocks; once the receiving side is gone a post hands the event back.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/error.h"

namespace kv::platform::ui {

// A wake-up counter the main loop polls (an eventfd).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void wake();
  // Clears pending wake-ups.
  void drain();

 private:
  int fd_ = -1;
};

template <class T>
class Channel {
 public:
  // Appends the event and wakes the receiver; gives the event back when closed.
  std::optional<T> post(T event) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::optional<T>(std::move(event));
      queue_.push_back(std::move(event));
    }
    waker_.wake();
    return std::nullopt;
  }

  std::optional<T> try_take() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

  // Refuses every later post and drops what is queued.
  void close() {
    std::deque<T> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Waker& waker() { return waker_; }

 private:
  mutable std::mutex mu_;
  std::deque<T> queue_;
  bool closed_ = false;
  Waker waker_;
};

// A cloneable sending handle, safe to use from any thread.
template <class T>
class Proxy {
 public:
  Proxy() = default;
  explicit Proxy(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  // Success gives nullopt; when the loop is gone the event comes back.
  std::optional<T> post(T event) const {
    if (!channel_) return std::optional<T>(std::move(event));
    return channel_->post(std::move(event));
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace kv::platform::ui
