#pragma once
// Test helpers: a scripted computer behind the Link interface, a runtime of two threads
// on which tests run their coroutines to the end, a mount namespace of the test's own, and
// the processes of a mount folder.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/fs.h"
#include "mount/src/link.h"

namespace kv::mount::test {

using remote::protocol::Entry;
using remote::protocol::RemoteDrive;

// A computer with drives, folders ("Drive/path" keys, "Drive" for a drive's top) and
// files. Every request is logged; a listing can be held until released.
class FakeLink : public Link {
 public:
  std::vector<RemoteDrive> drives;
  std::map<std::string, std::vector<Entry>> dirs;
  std::map<std::string, std::string> files;
  // A size to report in place of the file's own (a file that changed meanwhile).
  std::optional<uint64_t> reported_size;
  std::atomic<bool> fail{false};  // decided when a request arrives

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& l : log_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Holds every listing until `release`.
  void hold() { held_ = std::make_shared<Promise<bool>>(); }
  // Holds the reads of one file ("Drive/path") from `offset` on, for good; a held read
  // that is cancelled logs "cancelled Drive/path OFFSET".
  void hold_reads(std::string key, uint64_t offset) {
    std::lock_guard lock(mu_);
    held_reads_[std::move(key)] = offset;
  }
  void release() {
    if (held_) held_->set(true);
  }

  asio::awaitable<Result<std::vector<RemoteDrive>>> list_drives() override {
    note("list_drives");
    const bool failing = fail;
    if (held_) co_await held_->get();
    if (failing) co_return Error("the computer didn't answer in time");
    co_return drives;
  }
  // Listings in pages of `size` entries, the k-th (from 1) given once `clock` has moved
  // k times `every` past the listing's start, as the computer's pages come: page
  // `fail_at` (from 0) fails, and at page `restart_at` the computer starts its listing
  // again from the first page, with the folder's entries now `after_restart`.
  struct Paging {
    FakeClock* clock = nullptr;
    size_t size = 0;
    Clock::Duration every{};
    size_t fail_at = SIZE_MAX;
    size_t restart_at = SIZE_MAX;
    std::vector<Entry> after_restart;
  };
  std::optional<Paging> paging;  // set before the listings it is for
  std::atomic<size_t> pages{0};  // pages given so far

  asio::awaitable<Result<std::vector<Entry>>> list_dir(std::string drive, std::string path,
                                                       remote::client::PageSeen seen) override {
    const std::string key = path.empty() ? drive : drive + "/" + path;
    // Pages are timed from before the call is seen, so that a test that moves the clock
    // once it sees the call never moves it before the first page's time is taken.
    const auto started = paging ? paging->clock->now() : Clock::TimePoint{};
    note("list_dir " + key);
    const bool failing = fail;
    if (held_) co_await held_->get();
    if (failing) co_return Error("the computer didn't answer in time");
    auto it = dirs.find(key);
    if (it == dirs.end()) co_return Error("no such folder");
    if (!paging) co_return it->second;
    const Paging p = *paging;
    std::vector<Entry> entries = it->second, all;
    bool again = false;
    for (size_t page = 0, at = 0;; ++page) {
      // The test's clock is read every 2 ms of real time.
      while (p.clock->now() < started + p.every * static_cast<int64_t>(page + 1)) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (page == p.fail_at) co_return Error("the computer didn't answer in time");
      if (page == p.restart_at) {
        entries = p.after_restart;
        all.clear();
        at = 0;
        again = true;
      }
      const size_t n = std::min(p.size, entries.size() - at);
      std::vector<Entry> got(entries.begin() + static_cast<ptrdiff_t>(at),
                             entries.begin() + static_cast<ptrdiff_t>(at + n));
      if (seen) seen(got, again);
      again = false;
      all.insert(all.end(), got.begin(), got.end());
      ++pages;
      if (n < p.size) co_return all;
      at += n;
    }
  }
  asio::awaitable<Result<uint64_t>> read(std::string drive, std::string path, uint64_t offset, uint64_t len,
                                         std::function<remote::ByteSink()> new_sink) override {
    const std::string key = drive + "/" + path;
    note("read " + key + " " + std::to_string(offset) + " " + std::to_string(len));
    const bool failing = fail;
    if (held_) co_await held_->get();
    if (held_read(key, offset)) {
      // Never set: the wait ends only by cancellation. It lives in this frame, so its
      // waiters go with it.
      auto never = std::make_shared<Promise<bool>>();
      try {
        co_await never->get();
      } catch (const std::system_error&) {
        note("cancelled " + key + " " + std::to_string(offset));
        throw;
      }
    }
    if (failing) co_return Error("connection ended after 0 of 1 bytes");
    auto it = files.find(key);
    if (it == files.end()) co_return Error("no such file");
    const std::string& content = it->second;
    auto sink = new_sink();
    const uint64_t from = std::min<uint64_t>(offset, content.size());
    const uint64_t to = std::min<uint64_t>(content.size(), offset + len);
    // In pieces, as a stream delivers them.
    for (uint64_t at = from; at < to; at += 65536) {
      const uint64_t n = std::min<uint64_t>(65536, to - at);
      auto written = sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data() + at), n));
      if (!written) co_return written.error();
    }
    co_return reported_size.value_or(content.size());
  }
  asio::awaitable<void> close() override {
    note("close");
    co_return;
  }

 private:
  bool held_read(const std::string& key, uint64_t offset) {
    std::lock_guard lock(mu_);
    auto it = held_reads_.find(key);
    return it != held_reads_.end() && offset >= it->second;
  }
  void note(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
  std::shared_ptr<Promise<bool>> held_;
  std::map<std::string, uint64_t> held_reads_;
};

// Runs `task` on `ex`; its value arrives through the future.
template <class T>
std::future<T> start_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
    p->set_value(co_await std::move(t));
  };
  asio::co_spawn(ex, body(std::move(task), promise), asio::detached);
  return future;
}

// Two threads running coroutines for a test.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return start_on(ex(), std::move(task));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits (in real time, bounded) for background work to reach a state.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Tests in a mount namespace of their own, so that nothing they mount is seen outside
// it; taken before a test starts any thread, once for all such tests of the process.
// Needs root.
class InOwnMountNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!private_mounts)
      private_mounts = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  void SetUp() override { ASSERT_TRUE(private_mounts) << "needs root"; }

 private:
  static inline bool private_mounts = false;
};

// The processes whose command line holds both `program` and the folder `dir`: a mount
// folder's guard shell (its script) or its bridge (its path).
inline std::vector<pid_t> processes_of(const std::filesystem::path& dir, std::string_view program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmd = fs::read_file(e.path() / "cmdline");
    if (cmd && cmd->find(program) != std::string::npos && cmd->find(dir.string()) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The parent of a running process; -1 once it has gone.
inline pid_t parent_of(pid_t pid) {
  const std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // "pid (comm) state ppid ..."
  const auto after = stat.rfind(')');
  int ppid = -1;
  if (after == std::string::npos || std::sscanf(stat.c_str() + after + 1, " %*c %d", &ppid) != 1) return -1;
  return ppid;
}

inline Entry file(std::string name, uint64_t size, uint64_t modified = 1'700'000'000) {
  return Entry{std::move(name), false, size, modified};
}
inline Entry folder(std::string name) { return Entry{std::move(name), true, 0, std::nullopt}; }

}  // namespace kv::mount::test
