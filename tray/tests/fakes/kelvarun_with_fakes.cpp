// kelvarun with fake subsystems, for the end-to-end tests. Set through the environment:
//   KV_FAKE_LOG         file the fakes append what they were asked to, one line each
//   KV_FAKE_HANG        "mounts", "server" or both (comma-separated): their stops never end
//   KV_FAKE_COMPUTERS   how many saved computers to mount
//   KV_FAKE_START_MS    how long remote access takes to start
#include <cstdlib>

#include "tray/src/main/program.h"
#include "tray/tests/fakes/fakes.h"

using namespace kv::shell;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  static asio::thread_pool sleepers(8);
  kv::Clock* clock = &kv::system_clock();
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
  services.system = system;
  services.remote = remote;
  services.share_links = std::make_shared<fakes::FakeShareLinks>();
  services.mounts = mounts;
  services.index = index;
  auto flows = std::make_shared<fakes::RecordingFlows>(log, mounts);
  flows->saved_downloads = {{"https://k/s#KVSHARE1saved", "Film"}};
  services.flows = flows;
  services.library = [log](std::function<void(kv::library::LibraryEvent)>, std::function<void()>,
                           std::function<void(std::string)>) {
    return std::make_unique<fakes::FakeLibrary>(log, std::set<std::string>{});
  };
  return run_program(std::vector<std::string>(argv + 1, argv + argc), std::move(services));
}
