// Opening the status menu: the whole model rebuilt from the App's state and handed to
// the status item, with 50 devices, 20 computers, 100 shares (half of them shared with
// people) and 50 downloads. The target is 16 ms (one frame). The named baseline,
// measured in the same run, is the control socket's answer for the same menu (its JSON
// text), which every `kvtool ctl menu` costs; ratio_to_json compares the means.

#include <benchmark/benchmark.h>

#include <chrono>

#include "core/src/json.h"
#include "tray/src/flows/flows.h"
#include "tray/src/main/app.h"

namespace {

using namespace kv;
using namespace kv::shell;

// Answers each system question with a fixed, empty or failed result, so the state under the menu
// comes from full_app and not from the machine the bench runs on.
class QuietSystem final : public System {
 public:
  std::vector<Drive> list_drives() override { return {}; }
  ShareStatus sharing_status() override { return {}; }
  std::optional<std::string> sharing_address() override { return std::nullopt; }
  std::string computer_name() override { return "Bench"; }
  Result<std::unique_ptr<KeepAwake>> start_keep_awake() override { return Error("off"); }
  Status migrate_autostart(const std::filesystem::path&) override { return ok(); }
};

// Gives the App a server object to hold while reporting no shares or devices of its own. The 50
// devices and 100 shares are written straight into the App's lists by full_app.
class NoServer final : public remote::Server {
 public:
  std::vector<remote::Share> shares() const override { return {}; }
  remote::Devices devices() const override { return {}; }
  void set_catalog(std::shared_ptr<remote::Catalog>) override {}
  asio::awaitable<void> shutdown() override { co_return; }
  std::string invite_text() override { return ""; }
  remote::EndpointKey endpoint_key() const override { return {}; }
  Status remove_device(const remote::EndpointKey&) override { return ok(); }
  Status set_backup_allowed(const remote::EndpointKey&, bool) override { return ok(); }
  void set_account(std::optional<remote::AccountMembership>) override {}
  asio::awaitable<void> move_relay_home() override { co_return; }
};

// Fills the services before App::create, since they are moved into it, then sets the App's public
// state directly. The config folder and every environment variable read as absent, so the user's
// settings don't come in by these two ways.
std::unique_ptr<App> full_app() {
  Services s;
  s.system = std::make_shared<QuietSystem>();
  s.print = [](const std::string&) {};
  s.exit_process = [](int) {};
  s.config_dir = [] { return std::optional<std::filesystem::path>(); };
  s.getenv = [](const char*) { return std::optional<std::string>(); };
  s.flows = menu_flows(FlowOptions{});
  auto app = std::move(*App::create(EventProxy(), std::move(s)));
  app->server = std::make_shared<NoServer>();
  uint64_t now = app->clock().unix_seconds();
  for (int i = 0; i < 4; ++i) {
    Drive d;
    d.name = "Drive " + std::to_string(i);
    d.mount_point = "/media/u/Drive" + std::to_string(i);
    d.total_bytes = 4'000'000'000'000;
    d.external = i > 0;
    app->drives.push_back(d);
  }
  // Only the first key byte differs, which is enough for 50 distinct keys. Even numbers may back
  // up, so the list holds 25 of each kind.
  for (uint8_t i = 0; i < 50; ++i) {
    remote::EndpointKey k{};
    k[0] = i;
    app->devices.push_back({k, remote::PairedDevice{.name = "Phone " + std::to_string(i), .can_back_up = i % 2 == 0,
                                                    .backup_folder = "Phone " + std::to_string(i)}});
  }
  // Every third computer from 0 to 18 is offline with an error text, 7 of the 20. Every second one
  // comes from the account, so 0, 6, 12 and 18 are both.
  for (uint8_t i = 0; i < 20; ++i) {
    RemoteComputer c{.saved = {"Computer " + std::to_string(i), {i}, {}}, .from_account = i % 2 == 0};
    if (i % 3 == 0) {
      c.state = MountStateKind::Offline;
      c.error = "the computer didn't answer within 30 s";
    }
    app->computers.push_back(std::move(c));
  }
  // Odd shares are the ones for people: 50 of them, each with three people and one request made
  // ten minutes ago, which adds 150 people and 50 requests to the model. Times are counted from
  // the App's own clock, so no share starts out expired.
  for (int i = 0; i < 100; ++i) {
    remote::Share share{.id = "share" + std::to_string(i), .path = "Folder/Item " + std::to_string(i),
                        .people = i % 2 == 1, .drive = "Drive 1", .created = now, .expires = now + 7 * 86'400};
    if (share.people) {
      for (int p = 0; p < 3; ++p) share.people_list.push_back({"person" + std::to_string(p) + "@example.com", now + 86'400});
      share.requests.push_back({"asker@example.com", now - 600, false});
    }
    app->shares.push_back(std::move(share));
  }
  for (int i = 0; i < 50; ++i) {
    // Numbers 4, 9, up to 49 have failed, 10 in all, and the other 40 are in progress. Both arms
    // are spelled as links::State because the conditional operator needs one common type.
    std::string id = "dl" + std::to_string(i);
    links::State state = i % 5 == 4 ? links::State(links::Failed{"The link was turned off."})
                                    : links::State(links::Progress{"Film " + std::to_string(i), 1'500'000, 3'000'000});
    app->downloads.push_back({remote::ShareTicket{"https://k/s#KVSHARE1" + id, id}, "Film " + std::to_string(i), state, {}});
  }
  app->index_text = "Search index: 1,234,567 files on 3 drives";
  auto shown = std::make_shared<platform::ui::ShownMenu>();
  app->status_item = std::make_unique<platform::ui::HeadlessStatusItem>(shown, platform::ui::Icon{}, "Kelvarun",
                                                                        platform::ui::Menu{}, std::nullopt);
  return app;
}

// Built on the first call and then shared by both benchmarks and main, so all of them measure the
// same state. The pointer is released on purpose: the App lives until the process ends and its
// destructor never runs.
App& bench_app() {
  static App* app = full_app().release();
  return *app;
}

void BM_MenuOpens(benchmark::State& state) {
  // Fetched before the loop, so building the App isn't timed.
  App& app = bench_app();
  for (auto _ : state) app.rebuild_menu();
}
BENCHMARK(BM_MenuOpens)->Unit(benchmark::kMillisecond);

void BM_MenuJsonBaseline(benchmark::State& state) {
  App& app = bench_app();
  // The model is built once outside the loop; only turning it into JSON text counts as the
  // baseline.
  auto menu = app.build_menu();
  for (auto _ : state) benchmark::DoNotOptimize(json::compact(platform::ui::to_json(menu)));
}
BENCHMARK(BM_MenuJsonBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The ratio of the two means, measured here once more outside the framework's loop.
  App& app = bench_app();
  // Mean milliseconds per call over 50 calls, with the clock read only around the whole loop: 100
  // ms in total gives 2 ms.
  auto time = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 50;
  };
  double open_ms = time([&] { app.rebuild_menu(); });
  auto menu = app.build_menu();
  double json_ms = time([&] { benchmark::DoNotOptimize(json::compact(platform::ui::to_json(menu))); });
  // A ratio above 1 means opening costs more than the JSON text: 3 ms against 1.5 ms prints 2.00.
  // The target is printed beside the figure and doesn't affect the exit status.
  std::printf("{\"menu_open_ms\":%.3f,\"target_ms\":16,\"json_baseline_ms\":%.3f,\"ratio_to_json\":%.2f}\n", open_ms,
              json_ms, open_ms / json_ms);
  return 0;
}
