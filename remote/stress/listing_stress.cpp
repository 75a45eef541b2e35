// Many readers of paged listings at once against one file server, over many connections
// of several devices: readers that page through a changing folder to its end, and
// hostile ones that ask for first pages of large folders and give up on them, ask for
// pages of listings they were never given, and drop their connections midway. Every
// reader that pages to the end gets each entry that stayed once; the server is left
// with no reading or waiter behind, and its kept listings within their bound.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "remote/src/client/client.h"
#include "remote/src/server/server.h"
#include "remote/tests/other_device.h"

namespace kv::remote {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;

struct Tally {
  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> whole{0};
  void fault(std::string what) {
    std::lock_guard lock(mu);
    wrong.push_back(std::move(what));
  }
};

// One reader's whole listing of "big", checked: every entry that stays ("s" and six
// digits), once.
asio::awaitable<bool> read_through(Client& c, size_t stable, std::shared_ptr<Tally> tally) {
  auto listed = co_await c.list_dir("D", "big");
  if (!listed) {
    tally->fault("a listing failed: " + listed.error().to_string());
    co_return false;
  }
  std::set<std::string> names;
  size_t stayed = 0;
  for (const auto& e : *listed) {
    if (!names.insert(e.name).second) tally->fault("twice: " + e.name);
    stayed += e.name.size() == 7 && e.name[0] == 's';
  }
  if (stayed != stable) tally->fault(std::to_string(stayed) + " of the entries that stayed");
  ++tally->whole;
  co_return true;
}

// One hostile ask of a folder: a first page asked for and never read (0), a page of a
// listing never given (1), or a first page read and nothing more asked (2).
asio::awaitable<Result<bool>> hostile_ask(Client& c, unsigned kind, std::string folder, std::string name) {
  if (kind == 0) {
    const Request r = Request::ListDir{"D", folder};
    auto sent = co_await c.send(r);
    if (!sent) co_return sent.error();
    co_return true;
  }
  if (kind == 1) {
    const Request r = Request::ListDir{"D", folder, protocol::kListPage, name};
    auto a = co_await c.request(r);
    co_return !a;
  }
  auto page = co_await c.list_page("D", folder, 0);
  if (!page) co_return page.error();
  co_return true;
}

// First pages given up on, pages of listings never given, and a connection dropped midway.
asio::awaitable<bool> hostile(Client& c, unsigned seed, std::shared_ptr<Tally> tally) {
  std::minstd_rand rng(seed);
  static const char* const kFolders[] = {"huge", "big", "other"};
  for (int i = 0; i < 8; ++i) {
    const unsigned kind = rng() % 3;
    auto done = co_await hostile_ask(c, kind, kFolders[rng() % 3], std::to_string(rng()));
    if (!done && !c.is_closed()) tally->fault("a hostile ask failed: " + done.error().to_string());
    if (done && !*done) tally->fault("a page of a listing never given was answered");
  }
  if (seed % 2) c.close();
  co_return true;
}

asio::awaitable<bool> stop(std::shared_ptr<LocalServer> server) {
  co_await server->shutdown();
  co_return true;
}

TEST(ListingStress, ManyReadersAndHostileAsksOfSeveralDevicesLeaveEachListingWholeAndNothingBehind) {
  ::setenv("KV_P2P_RELAYS", "", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("listing-stress-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto drive = dir / "drive";
  constexpr size_t kStable = protocol::kListPage + 1'000, kGoing = 500;  // two pages
  testing::make_files(drive / "big", "s", 0, kStable);
  testing::make_files(drive / "big", "s", 0, kGoing, "-x");
  testing::make_files(drive / "huge", "h", 0, 2 * protocol::kListPage);
  testing::make_files(drive / "other", "o", 0, protocol::kListPage + 1);
  if (HasFatalFailure()) return;
  {
    p2p::test_support::Runtime server_rt;
    ServerOptions options;
    options.bind_addr = testing::kLoopback;
    std::vector<DriveRoot> roots = {DriveRoot{"D", drive, std::nullopt, 1, 1}};
    auto started = server_rt.run(LocalServer::start(dir / "server", "Studio", [roots] { return roots; }, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto server = *started;

    // Devices, each on connections of its own: the first three read, the others are hostile.
    constexpr int kDevices = 5, kConnections = 3, kReaders = 3;
    std::vector<std::unique_ptr<testing::OtherDevice>> devices;
    for (int d = 0; d < kDevices; ++d) {
      const auto folder = dir / ("device" + std::to_string(d));
      devices.push_back(std::make_unique<testing::OtherDevice>(folder, server->invite()));
      for (int c = 1; c < kConnections; ++c)
        devices.push_back(std::make_unique<testing::OtherDevice>(folder, server->invite().addr));
    }
    if (HasFailure()) return;

    auto tally = std::make_shared<Tally>();
    std::atomic<bool> reading{true};
    std::thread changes([&] {
      for (size_t i = 0; i < kGoing && reading; ++i) {
        std::filesystem::remove(drive / "big" / testing::numbered("s", i, "-x"));
        testing::make_files(drive / "big", "a", i, i + 1);
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::thread> callers;
    for (size_t i = 0; i < devices.size(); ++i) {
      callers.emplace_back([&, i] {
        auto& d = *devices[i];
        if (!d.client) return;
        if (i < size_t(kReaders * kConnections)) {
          d.rt.run(read_through(*d.client, kStable, tally));
        } else {
          d.rt.run(hostile(*d.client, unsigned(i), tally));
        }
      });
    }
    for (auto& t : callers) t.join();
    reading = false;
    changes.join();

    std::lock_guard lock(tally->mu);
    EXPECT_EQ(tally->wrong, std::vector<std::string>{});
    EXPECT_EQ(tally->whole.load(), kReaders * kConnections);
    // The readings of pages given up on end too, and leave nothing behind.
    const auto state = server->state();
    auto settled = [&] {
      std::lock_guard l(state->mu);
      return state->readings.held() == 0 && state->reading_waits.empty();
    };
    EXPECT_TRUE(testing::eventually(settled));
    {
      std::lock_guard l(state->mu);
      EXPECT_EQ(state->readings.reading(), 0u);
      EXPECT_LE(state->folder_pages.bytes(), KeptListings<protocol::Entry>::kAllBytes);
    }
    devices.clear();
    server_rt.run(stop(server));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote
