#pragma once
// Small waiting tools for coroutines that run on several threads at once: a list of
// parked waiters, an async semaphore, a set-once cell with a one-permit gate, a counter
// that can be waited on until it reads zero, a task that its owner can stop, and a time
// limit read on an injected clock.
//
// A waiter parks on a one-slot channel of its own; a wake-up sent before it parks is
// kept, so no wake-up is lost between checking a condition and parking.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"

namespace kv::mount {

using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Waiters parked on a condition guarded by the owner's mutex.
class WaitList {
 public:
  std::shared_ptr<Wake> add(const asio::any_io_executor& ex) {
    auto w = std::make_shared<Wake>(ex, 1);
    waiters_.push_back(w);
    return w;
  }
  void wake_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w->try_send(asio::error_code{}, true);
  }

 private:
  std::vector<std::shared_ptr<Wake>> waiters_;
};

inline asio::awaitable<void> park(std::shared_ptr<Wake> w) {
  asio::error_code ec;
  (void)co_await w->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

// An async semaphore. `close` makes every acquire fail.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}

  // A held permit; released when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
    Permit& operator=(Permit&& o) noexcept {
      reset();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto s = std::exchange(s_, nullptr)) s->release();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<Semaphore> s_;
  };

  // A permit, or an empty one when the semaphore is closed.
  asio::awaitable<Permit> acquire() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> w;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Permit();
        if (permits_ > 0) {
          --permits_;
          co_return Permit(shared_from_this());
        }
        w = waiters_.add(ex);
      }
      co_await park(std::move(w));
    }
  }
  void add_permits(size_t n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    waiters_.wake_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters_.wake_all();
  }
  size_t available() {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  void release() { add_permits(1); }
  std::mutex mu_;
  size_t permits_;
  bool closed_ = false;
  WaitList waiters_;
};

// A slot filled at most once. Whoever wants to fill it takes its one-permit gate; a
// fill that gives up returns the gate, and the next waiter takes it.
template <class T>
class OnceCell {
 public:
  // The value, or none when the caller now holds the gate and must fill or give up.
  asio::awaitable<std::optional<T>> value_or_gate() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> w;
      {
        std::lock_guard lock(mu_);
        if (value_) co_return value_;
        if (!busy_) {
          busy_ = true;
          co_return std::nullopt;
        }
        w = waiters_.add(ex);
      }
      co_await park(std::move(w));
    }
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    busy_ = false;
    waiters_.wake_all();
  }
  void give_up() {
    std::lock_guard lock(mu_);
    busy_ = false;
    waiters_.wake_all();
  }
  std::optional<T> get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool filled() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // Holds the gate; gives it up when dropped without a fill.
  class Gate {
   public:
    explicit Gate(std::shared_ptr<OnceCell> c) : c_(std::move(c)) {}
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
      if (c_) c_->give_up();
    }
    void fill(T value) {
      if (auto c = std::exchange(c_, nullptr)) c->set(std::move(value));
    }

   private:
    std::shared_ptr<OnceCell> c_;
  };

 private:
  std::mutex mu_;
  std::optional<T> value_;
  bool busy_ = false;
  WaitList waiters_;
};

// A value set once by one task and awaited by others.
template <class T>
class Promise {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(value);
    waiters_.wake_all();
  }
  asio::awaitable<T> get() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> w;
      {
        std::lock_guard lock(mu_);
        if (value_) co_return *value_;
        w = waiters_.add(ex);
      }
      co_await park(std::move(w));
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  WaitList waiters_;
};

// A count that others wait on until it reads zero.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void sub() {
    std::lock_guard lock(mu_);
    if (n_ > 0 && --n_ == 0) waiters_.wake_all();
  }
  uint64_t value() {
    std::lock_guard lock(mu_);
    return n_;
  }
  asio::awaitable<void> until_zero() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> w;
      {
        std::lock_guard lock(mu_);
        if (n_ == 0) co_return;
        w = waiters_.add(ex);
      }
      co_await park(std::move(w));
    }
  }

 private:
  std::mutex mu_;
  uint64_t n_ = 0;
  WaitList waiters_;
};

// A task that its owner can stop from any thread. It runs on a strand of its own, where
// `stop` cancels the wait it is in (terminal cancellation): that wait ends, the task's
// next wait throws, and its guards unwind as it ends. A task stopped before it began
// reads `stopped` and does nothing.
class Stoppable : public std::enable_shared_from_this<Stoppable> {
 public:
  static std::shared_ptr<Stoppable> spawn(const asio::any_io_executor& ex,
                                          std::function<asio::awaitable<void>(std::shared_ptr<Stoppable>)> make) {
    auto s = std::shared_ptr<Stoppable>(new Stoppable(ex));
    // The completion holds the task's record, and so its signal, until the task ends.
    asio::co_spawn(s->strand_, make(s),
                   asio::bind_cancellation_slot(s->signal_.slot(), [s](std::exception_ptr) { s->finished_ = true; }));
    return s;
  }
  void stop() {
    stopped_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
  bool stopped() const { return stopped_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  explicit Stoppable(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
};

// Runs `op` as a task of its own and waits for it for at most `limit` on `clock`. When the
// limit passes first the result is `Error(text)` (kind TimedOut) and the task is stopped
// (as a `Stoppable` is): what it waits on is cancelled, so nothing of it lands after the
// caller has moved on. The same happens when the caller is itself cancelled. The system
// clock is waited on in one piece; any other clock is read again every 10 ms of real
// time, so that a test's clock can move it.
template <class T>
asio::awaitable<Result<T>> within(Clock& clock, Clock::Duration limit, asio::awaitable<Result<T>> op,
                                  std::string text) {
  struct State {
    std::mutex mu;
    std::optional<Result<T>> result;
    std::shared_ptr<Wake> waiter;
  };
  // The limit runs from the call: a task that is quick to start must not push it back.
  const auto deadline = clock.now() + limit;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  state->waiter = std::make_shared<Wake>(ex, 1);
  auto run = [](std::shared_ptr<State> s, asio::awaitable<Result<T>> o) -> asio::awaitable<void> {
    std::optional<Result<T>> r;
    try {
      r.emplace(co_await std::move(o));
    } catch (const std::exception& e) {
      r.emplace(Error(std::string("a task failed: ") + e.what()));
    }
    std::lock_guard lock(s->mu);
    s->result = std::move(r);
    s->waiter->try_send(asio::error_code{}, true);
  };
  auto task = std::make_shared<std::optional<asio::awaitable<Result<T>>>>(std::move(op));
  auto stoppable = Stoppable::spawn(ex, [state, task, run](std::shared_ptr<Stoppable>) {
    return run(state, std::move(**task));
  });
  // However this wait ends without the task's result (the limit, or the caller
  // cancelled), the task is stopped.
  struct StopUnlessDone {
    std::shared_ptr<State> state;
    std::shared_ptr<Stoppable> task;
    ~StopUnlessDone() {
      std::lock_guard lock(state->mu);
      if (!state->result) task->stop();
    }
  } stop_unless_done{state, stoppable};

  const bool real = &clock == &system_clock();
  auto strand = asio::make_strand(ex);
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->result) co_return std::move(*state->result);
    }
    auto left = deadline - clock.now();
    if (left <= Clock::Duration::zero()) co_return Error(text, ErrorKind::TimedOut);
    auto slice = real ? left : std::min<Clock::Duration>(left, std::chrono::milliseconds(10));
    // The timer lives on a strand of its own; the wake-up channel carries either the
    // task's end or the timer's.
    auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::duration_cast<asio::steady_timer::duration>(slice));
    auto fired = [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<Wake> w) -> asio::awaitable<void> {
      asio::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      w->try_send(asio::error_code{}, true);
    };
    asio::co_spawn(strand, fired(timer, state->waiter), asio::detached);
    co_await park(state->waiter);
    asio::post(strand, [timer] { timer->cancel(); });
  }
}

}  // namespace kv::mount
