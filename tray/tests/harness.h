#pragma once
// A shell under test: the App with fake subsystems on a FakeClock, its loop handler with
// a recording loop control, and the channel the test pumps by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/tests/env_guard.h"
#include "tray/src/main/event_loop.h"
#include "tray/tests/fakes/fakes.h"

namespace kv::shell::testing {

using namespace std::chrono_literals;
using fakes::Log;

class RecordingControl final : public platform::ui::LoopControl {
 public:
  void wait_until(std::optional<Clock::TimePoint> d) override { deadline = d; }
  void exit(int code) override { exit_code = code; }
  std::optional<Clock::TimePoint> deadline;
  std::optional<int> exit_code;
};

// A FakeClock that tells the test's time mover what the watched thread has seen of the
// time, and whether a sleeper it woke has yet to return, so that time moves in steps no
// faster than the shell and the fakes follow them, however late their threads run.
class PacedClock final : public FakeClock {
 public:
  TimePoint now() const override {
    TimePoint t = FakeClock::now();
    if (std::this_thread::get_id() == watched_.load()) {
      auto seen = seen_.load();
      while (seen < t.time_since_epoch().count() && !seen_.compare_exchange_weak(seen, t.time_since_epoch().count())) {
      }
    }
    return t;
  }
  void sleep_until(TimePoint deadline) override {
    std::multiset<TimePoint>::iterator it;
    {
      std::lock_guard lock(mu_);
      it = pending_.insert(deadline);
    }
    FakeClock::sleep_until(deadline);
    std::lock_guard lock(mu_);
    pending_.erase(it);
  }

  void watch(std::thread::id id) {
    seen_ = 0;
    watched_ = id;
  }
  // The latest time the watched thread has read.
  TimePoint seen() const { return TimePoint(Duration(seen_.load())); }
  // Whether a sleeper whose deadline has passed has yet to return.
  bool sleeper_waking() const {
    std::lock_guard lock(mu_);
    return !pending_.empty() && *pending_.begin() <= FakeClock::now();
  }

 private:
  mutable std::mutex mu_;
  std::multiset<TimePoint> pending_;
  std::atomic<std::thread::id> watched_{};
  mutable std::atomic<Duration::rep> seen_{0};
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvshell-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env.set("TARVOLK_CONFIG_DIR", dir.string());
    // Sleepers may outlive a test (a watchdog that never fires), so the clock does too.
    static auto* kept = new std::vector<std::unique_ptr<PacedClock>>;
    kept->push_back(std::make_unique<PacedClock>());
    clock = kept->back().get();
    vars.clear();
    log = std::make_shared<Log>();
    system = std::make_shared<fakes::FakeSystem>(log);
    remote = std::make_shared<fakes::FakeRemote>(log, clock);
    mounts = std::make_shared<fakes::FakeMounts>(log, clock);
    index = std::make_shared<fakes::FakeIndexService>(log);
    flows = std::make_shared<fakes::RecordingFlows>(log, mounts);
    channel = std::make_shared<platform::ui::Channel<LoopMessage>>();
  }

  void TearDown() override {
    // The indexer start thread is never joined; let it finish before the fakes go.
    if (app && app->index) {
      bool skipped = vars.count("TARVOLK_NO_INDEXER") && vars["TARVOLK_NO_INDEXER"] == "1";
      log->wait_for(skipped ? "stderr Kelvarun: TARVOLK_NO_INDEXER=1, so the index isn't updated" : "indexer started");
    }
    // Release whatever still sleeps on the clock (hanging fakes), then stop the runtime.
    clock->advance(24h);
    handler.reset();
    app.reset();
    std::filesystem::remove_all(dir);
  }

  Services services() {
    Services s;
    s.clock = clock;
    s.system = system;
    s.remote = remote;
    s.share_links = std::make_shared<fakes::FakeShareLinks>();
    s.mounts = mounts;
    s.index = index;
    s.flows = flows;
    s.library = [this](std::function<void(library::LibraryEvent)> events, std::function<void()> quit,
                       std::function<void(std::string)> choose) {
      library_events = std::move(events);
      library_quit = std::move(quit);
      library_choose = std::move(choose);
      auto made = std::make_unique<fakes::FakeLibrary>(log, library_ids);
      library = made.get();
      return made;
    };
    s.make_status_item = [this](platform::ui::Icon, std::string, platform::ui::Menu menu,
                                std::optional<std::string> notice) -> Result<std::unique_ptr<platform::ui::StatusItem>> {
      auto item = std::make_unique<fakes::LoggingStatusItem>(log, std::move(menu), std::move(notice));
      status_item = item.get();
      return std::unique_ptr<platform::ui::StatusItem>(std::move(item));
    };
    // Threads that outlive the test (the watchdog) reach only the shared log.
    s.print = [log = log](const std::string& line) { log->add("stderr " + line); };
    s.exit_process = [log = log](int code) { log->add("exit " + std::to_string(code)); };
    s.config_dir = [this]() -> std::optional<std::filesystem::path> {
      if (no_config_dir) return std::nullopt;
      return dir;
    };
    s.getenv = [this](const char* name) -> std::optional<std::string> {
      std::lock_guard lock(env_mu);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  EventProxy proxy() { return EventProxy(platform::ui::Proxy<LoopMessage>(channel)); }

  void make_app() {
    auto created = App::create(proxy(), services());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app = std::move(*created);
    remote->pool = &app->runtime->blocking_pool();
    mounts->pool = &app->runtime->blocking_pool();
    handler = std::make_unique<LoopHandler>(*app, control);
  }

  void started() {
    make_app();
    handler->on_start();
  }

  // The indexer starts on a thread of its own; until it is in its slot, nothing reaches it.
  bool indexer_in_its_slot() {
    auto in_slot = [&] {
      std::lock_guard lock(app->indexer->mu);
      return app->indexer->indexer != nullptr;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !in_slot();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Hands every queued message to the loop handler.
  void pump() {
    while (auto m = channel->try_take()) handler->on_message(std::move(*m));
  }

  // Pumps until `line` is in the log (events that background threads post).
  bool pump_until(const std::string& line, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (log->has(line)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Runs `blocking` on this thread while another moves the clock in `step`s until it
  // returns. A step waits for every sleeper it woke to have run, and, when `paced`, for
  // this thread to have read the time it moved to, so a wait on this thread never sees
  // more than the step that passed its deadline. (Pass paced = false when `blocking`
  // does not read the clock.) A step waits at most 1 s of real time for that reading.
  template <class F>
  void while_time_runs(F blocking, Clock::Duration step = 100ms, bool paced = true) {
    std::atomic<bool> done{false};
    clock->watch(std::this_thread::get_id());
    std::thread mover([&] {
      while (!done) {
        std::this_thread::sleep_for(2ms);
        if (clock->sleeper_waking()) continue;
        auto target = clock->now() + step;
        clock->advance(step);
        if (!paced) continue;
        auto give_up = std::chrono::steady_clock::now() + 1s;
        while (!done && clock->seen() < target && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(1ms);
      }
    });
    blocking();
    done = true;
    mover.join();
    clock->watch(std::thread::id());
  }

  void setvar(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mu);
    vars[name] = value;
  }

  std::vector<std::string> menu_texts() const {
    std::vector<std::string> out;
    for (const auto& item : status_item->menu.items) out.push_back(item.text);
    return out;
  }

  kv::testing::EnvGuard env;
  std::filesystem::path dir;
  PacedClock* clock = nullptr;
  std::shared_ptr<Log> log;
  std::shared_ptr<fakes::FakeSystem> system;
  std::shared_ptr<fakes::FakeRemote> remote;
  std::shared_ptr<fakes::FakeMounts> mounts;
  std::shared_ptr<fakes::FakeIndexService> index;
  std::shared_ptr<fakes::RecordingFlows> flows;
  std::set<std::string> library_ids;
  std::function<void(library::LibraryEvent)> library_events;
  std::function<void()> library_quit;
  std::function<void(std::string)> library_choose;
  fakes::FakeLibrary* library = nullptr;
  fakes::LoggingStatusItem* status_item = nullptr;
  bool no_config_dir = false;
  std::mutex env_mu;
  std::map<std::string, std::string> vars;
  std::shared_ptr<platform::ui::Channel<LoopMessage>> channel;
  RecordingControl control;
  std::unique_ptr<App> app;
  std::unique_ptr<LoopHandler> handler;
};

}  // namespace kv::shell::testing
