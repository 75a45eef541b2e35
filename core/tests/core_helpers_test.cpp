#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <atomic>
#include <thread>

#include "core/src/clock.h"
#include "core/src/clock_wait.h"
#include "core/src/error.h"
#include "core/src/fs.h"
#include "core/src/helper.h"
#include "core/src/process.h"
#include "core/src/say.h"
#include "core/src/unicode.h"
#include "core/tests/not_a_file.h"
#include "core/tests/temp_dir.h"

namespace kv {
namespace KV_UNITY_ID {

TEST(Error, ChainsCausesAndRendersOsErrors) {
  Error e = Error::from_errno(ENOENT).context("couldn't read settings").context("start-up");
  EXPECT_EQ(e.to_string(), "start-up: couldn't read settings: No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.message(), "start-up");
  Result<int> r = Error("bad");
  EXPECT_FALSE(r.ok());
  auto f = [&]() -> Result<int> {
    KV_TRY(int v, Result<int>(41));
    return v + 1;
  };
  EXPECT_EQ(*f(), 42);
}

// People read the system's words without its error numbers; what only looks like one
// stays.
TEST(Error, TextsForPeopleDropTheErrorNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {Error::from_errno(ENOENT, "couldn't read settings").to_string(),
       "couldn't read settings: No such file or directory"},
      {"a: Permission denied (os error 13): b: Connection refused (os error 111).",
       "a: Permission denied: b: Connection refused."},
      {"Interrupted (os error 4) (os error 4)", "Interrupted"},
      {"kept (os error ) and (os error x) and (os error 2", "kept (os error ) and (os error x) and (os error 2"},
      {"no number here", "no number here"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(without_error_numbers(text), shown) << text;
}

TEST(Unicode, LossyUtf8ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(unicode::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Unicode, TrimAndFullCaseMapping) {
  EXPECT_EQ(unicode::trim("\xe2\x80\x83 \t studio\xc2\xa0\n"), "studio");  // em space, no-break space
  EXPECT_EQ(unicode::trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is no white space
  EXPECT_EQ(unicode::to_lower("\xc3\x84" "BC \xce\x91\xce\xa3 \xce\xa3"), "\xc3\xa4" "bc \xce\xb1\xcf\x82 \xcf\x83");  // final sigma
  EXPECT_EQ(unicode::to_upper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(unicode::to_lower("\xc4\xb0"), "i\xcc\x87");
}

// A peer's words stand in a run of their own, fit to show among the program's: nothing in
// them turns the program's text around, hides it or breaks its lines, and a cut never
// splits a character made of several code points.
TEST(Unicode, APeersWordsAreARunOfTheirOwn) {
  const std::string fsi = "\u2068", pdi = "\u2069";
  const std::string flags = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF\U0001F1F5";  // FR DE JP
  const std::string coder = "\U0001F469\u200D\U0001F4BB";  // woman, joiner, laptop: one emoji
  struct Case {
    std::string in;
    size_t most;
    std::string out;
  };
  const Case cases[] = {
      {"Studio", 60, fsi + "Studio" + pdi},
      // Direction controls (an override, an isolate closed early, marks) go.
      {"\u202Ecod.exe\u2069 \u200Fx\u061C", 60, fsi + "cod.exe x" + pdi},
      {std::string("drive\0 gone", 12), 60, fsi + "drive gone" + pdi},
      {"one\ntwo\r\nthree\u2028four\tfive \x7f\u200B", 60, fsi + "one two three four five" + pdi},
      {"a\xff" "b", 60, fsi + "a\uFFFD" "b" + pdi},
      {"<b>bold</b> &amp;", 60, fsi + "<b>bold</b> &amp;" + pdi},
      {coder + " at work", 60, fsi + coder + " at work" + pdi},
      {" \u202E\u200B\n ", 60, ""},
      // Cut at whole characters: flags of two code points, a letter with its accent.
      {flags, 3, fsi + flags + pdi},
      {flags, 2, fsi + flags.substr(0, 8) + "\u2026" + pdi},
      {"e\u0301e\u0301e\u0301", 2, fsi + "e\u0301\u2026" + pdi},
      {std::string(10'000, 'w'), 200, fsi + std::string(199, 'w') + "\u2026" + pdi},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::peer_words(c.in, c.most), c.out) << c.in.substr(0, 40);
}

TEST(Fs, AtomicWriteReplacesWholeFilesWithTheAskedMode) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-fs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto file = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(fs::write_atomic(file, "first", {.mode = 0600}).ok());
  ASSERT_TRUE(fs::write_atomic(file, "second").ok());
  EXPECT_EQ(*fs::read_file(file), "second");
  // A plain file gets 0666 less the umask, as a plain create gives; a private one 0600.
  struct Case {
    mode_t umask, mode, expected;
  };
  const Case cases[] = {
      {022, 0666, 0644}, {002, 0666, 0664}, {077, 0666, 0600}, {022, 0600, 0600}, {0, 0600, 0600},
  };
  const mode_t old_umask = ::umask(0);
  for (const auto& c : cases) {
    ::umask(c.umask);
    ASSERT_TRUE(fs::write_atomic(file, "third", {.mode = c.mode}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << std::oct << c.umask << " " << c.mode;
  }
  ::umask(old_umask);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  auto missing = fs::read_file(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  std::filesystem::remove_all(dir);
}

// Where a file should be, a named pipe, a socket or a link to a missing file: a read says
// at once what is there (a pipe would otherwise hold it until something wrote), and no
// write replaces it. A link to a file that is there is written through, and stays.
TEST(Fs, WhatIsNoPlainFileIsSaidAndNeverWrittenOver) {
  kv::testing::TempDir dir;
  const auto path = dir / "state.json";
  for (const auto& odd : kv::testing::not_plain_files()) {
    SCOPED_TRACE(odd.kind);
    std::filesystem::remove(path);
    ASSERT_TRUE(odd.put(path));
    auto read = fs::read_file(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), odd.said(path));
    EXPECT_NE(read.error().kind(), ErrorKind::NotFound);
    auto written = fs::write_atomic(path, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), "couldn't write state.json: " + odd.said(path));
    EXPECT_TRUE(odd.still_there(path));
  }
  std::filesystem::remove(path);
  const auto kept = dir / "drive" / "state.json";
  ASSERT_TRUE(fs::write_atomic(kept, "old").ok());
  std::filesystem::create_symlink(kept, path);
  ASSERT_TRUE(fs::write_atomic(path, "new").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(fs::read_file(kept).value_or("(none)"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "drive"), {}), 1);
}

TEST(Process, CapturesOutputStatusAndEnforcesTheTimeLimit) {
  auto r = process::run({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; cat; exit 3"},
                         .stdin_text = "in"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->out, "out\nin");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  auto start = std::chrono::steady_clock::now();
  auto slow = process::run({.program = "/bin/sh", .args = {"-c", "sleep 30 & sleep 30"},
                            .time_limit = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), ErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto missing = process::run({.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "/nonexistent/tool: No such file or directory (os error 2)");
}

TEST(Clock, FakeClockWakesSleepersOnlyWhenAdvanced) {
  FakeClock clock;
  auto start = clock.now();
  bool woke = false;
  std::thread t([&] {
    clock.sleep_for(std::chrono::seconds(5));
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(std::chrono::seconds(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock.advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(5));
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'005u);
}

// The real clock, counting how often a wait reads it.
class CountingClock final : public Clock {
 public:
  TimePoint now() const override {
    ++reads;
    return system_clock().now();
  }
  std::chrono::system_clock::time_point wall_now() const override { return system_clock().wall_now(); }
  void sleep_until(TimePoint deadline) override { system_clock().sleep_until(deadline); }
  void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    system_clock().wait_on(cv, lock, deadline);
  }
  mutable std::atomic<int> reads{0};
};

TEST(ClockWait, OnTheRealClockSleepsUntilNotifiedOrDueWithoutPolling) {
  // Woken by the notification: a far deadline is not polled for in the meantime.
  {
    CountingClock clock;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread notifier([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(wait_until(clock, cv, lock, clock.now() + std::chrono::hours(1), [&] { return done; }));
    lock.unlock();
    notifier.join();
    EXPECT_LE(clock.reads.load(), 4);
  }
  // Ended by the deadline, on time, after a single long wait.
  {
    CountingClock clock;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_until(clock, cv, lock, clock.now() + std::chrono::milliseconds(150), [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_LE(clock.reads.load(), 4);
  }
}

TEST(ClockWait, AFakeClockMovedPastTheDeadlineEndsTheWait) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  bool result = true;
  const auto deadline = clock.now() + std::chrono::minutes(5);
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    result = wait_until(clock, cv, lock, deadline, [] { return false; });
    ended = true;
  });
  clock.advance(std::chrono::minutes(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ended.load());
  clock.advance(std::chrono::minutes(1));
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(Clock, SteppingToDeadlinesNeverOvershootsAWakingThread) {
  FakeClock clock;
  auto start = clock.now();
  Clock::Duration woke_at[2];
  std::atomic<int> woken{0};
  std::thread t([&] {
    clock.sleep_for(std::chrono::seconds(2));
    woke_at[0] = clock.now() - start;
    ++woken;
    clock.sleep_for(std::chrono::milliseconds(300));
    woke_at[1] = clock.now() - start;
    ++woken;
  });
  while (woken < 2) {
    clock.advance_to_next_deadline();
    std::this_thread::yield();
  }
  t.join();
  EXPECT_EQ(woke_at[0], std::chrono::seconds(2));
  EXPECT_EQ(woke_at[1], std::chrono::milliseconds(2300));
}

// Two processes that never sleep, on one processor: each is ready to run all the time and
// runs about half of it, so each one's wait grows by about half the time they spin (more on
// a busy machine). A process that has gone has no figures.
TEST(HelperCpuWait, CountsTimeReadyToRunButWaitingForAProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  auto spinner = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      for (;;) {
      }
    }
    return pid;
  };
  pid_t a = spinner(), b = spinner();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto waited = helper::cpu_wait(a);
  for (pid_t p : {a, b}) {
    ::kill(p, SIGKILL);
    int status = 0;
    ::waitpid(p, &status, 0);
  }
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(helper::cpu_wait(a), std::chrono::nanoseconds(0));
}

// Lines said on standard error by many threads at once come out whole, one to a line.
TEST(Say, LinesOfManyThreadsNeverRunIntoOneAnother) {
  kv::testing::TempDir dir;
  const auto path = dir / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) say_on_stderr("thread " + std::to_string(t) + " says line " + std::to_string(i));
      });
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) want.insert("Kelvarun: thread " + std::to_string(t) + " says line " + std::to_string(i));
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), want.size());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
}

}  // namespace
}  // namespace kv
