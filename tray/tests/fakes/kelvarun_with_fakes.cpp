// kelvarun with fake subsystems, for the end-to-end tests. Set through the environment:
//   KV_FAKE_LOG         file the fakes append what they were asked to, one line each
//   KV_FAKE_HANG        "mounts", "server" or both (comma-separated): their stops never end
//   KV_FAKE_COMPUTERS   how many saved computers to mount
//   KV_FAKE_START_MS    how long remote access takes to start
//   KV_FAKE_CLOCK       a named pipe: the program's clock stands still but for the seconds
//                       of each line written to it (its deadlines pass only then, however
//                       long or short the real time)
//   KV_FAKE_FLOWS       "menu": the real menus and flows (their dialogs) in place of the
//                       recording ones
//   KV_FAKE_SHARE       the id of a share the fake server starts with
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tray/src/main/program.h"
#include "tray/tests/fakes/fakes.h"

using namespace kv::shell;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Clocks that start at the real time and then move only by the seconds written to a named
// pipe, one number a line.
class SteppedClock final : public kv::Clock {
 public:
  explicit SteppedClock(const std::string& pipe) {
    // Opened for writing too, so that it never blocks nor ends when a writer closes it.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) std::thread([this, fd] { read_steps(fd); }).detach();
  }
  TimePoint now() const override { return start_ + Duration(offset_.load()); }
  std::chrono::system_clock::time_point wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(offset_.load()));
  }
  void sleep_until(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return now() >= deadline; });
  }
  // The waiter's condition variable knows nothing of the steps: it waits in short slices.
  void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    const auto left = deadline - now();
    if (left > Duration::zero()) cv.wait_for(lock, std::min<Duration>(left, std::chrono::milliseconds(10)));
  }

 private:
  void read_steps(int fd) {
    std::string pending;
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const long seconds = std::strtol(pending.substr(0, nl).c_str(), nullptr, 10);
        {
          std::lock_guard lock(mu_);
          offset_ += std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)).count();
        }
        cv_.notify_all();
      }
    }
  }

  const TimePoint start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  std::atomic<Duration::rep> offset_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

int main(int argc, char** argv) {
  static asio::thread_pool sleepers(8);
  kv::Clock* clock = &kv::system_clock();
  // It lives as long as the process, as its thread does.
  static SteppedClock* stepped = env("KV_FAKE_CLOCK").empty() ? nullptr : new SteppedClock(env("KV_FAKE_CLOCK"));
  if (stepped) clock = stepped;
  auto log = std::make_shared<fakes::Log>(env("KV_FAKE_LOG"));
  std::string hang = env("KV_FAKE_HANG");

  auto system = std::make_shared<fakes::FakeSystem>(log);
  kv::drives::Drive data;
  data.name = "Data";
  data.mount_point = "/media/user/Data";
  data.total_bytes = 2'000'000'000'000;
  data.available_bytes = 1'500'000'000'000;
  data.external = true;
  system->drives = {data};

  auto remote = std::make_shared<fakes::FakeRemote>(log, clock);
  remote->pool = &sleepers;
  remote->stop_delay.hang = hang.find("server") != std::string::npos;
  if (!env("KV_FAKE_SHARE").empty()) {
    remote->initial_shares.push_back(kv::remote::Share{
        .id = env("KV_FAKE_SHARE"), .path = "/media/user/Data/Film.mkv", .drive = "Data", .expires = 4'000'000'000});
  }
  if (!env("KV_FAKE_START_MS").empty()) remote->start_delay.time = std::chrono::milliseconds(std::stoi(env("KV_FAKE_START_MS")));

  auto mounts = std::make_shared<fakes::FakeMounts>(log, clock);
  mounts->pool = &sleepers;
  mounts->stop_delay.hang = hang.find("mounts") != std::string::npos;
  int computers = env("KV_FAKE_COMPUTERS").empty() ? 0 : std::stoi(env("KV_FAKE_COMPUTERS"));
  for (int i = 0; i < computers; ++i) {
    kv::mount::SavedComputer c;
    c.name = "Computer " + std::to_string(i + 1);
    c.key[0] = static_cast<uint8_t>(i + 1);
    mounts->saved.push_back(c);
  }

  auto index = std::make_shared<fakes::FakeIndexService>(log);
  index->index->totals = kv::index::IndexTotals{.files = 1234, .drives = 1};

  Services services;
  services.clock = clock;
  services.system = system;
  services.remote = remote;
  services.share_links = std::make_shared<fakes::FakeShareLinks>();
  services.mounts = mounts;
  services.index = index;
  if (env("KV_FAKE_FLOWS") != "menu") {
    auto flows = std::make_shared<fakes::RecordingFlows>(log, mounts);
    flows->saved_downloads = {{"https://k/s#KVSHARE1saved", "Film"}};
    services.flows = flows;
  }
  services.library = [log](std::function<void(kv::library::LibraryEvent)>, std::function<void()>,
                           std::function<void(std::string)>) {
    return std::make_unique<fakes::FakeLibrary>(log, std::set<std::string>{});
  };
  return run_program(std::vector<std::string>(argv + 1, argv + argc), std::move(services));
}
