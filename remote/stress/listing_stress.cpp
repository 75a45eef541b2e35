// Many readers of paged listings at once against one file server, over many connections
// of several devices and of share-link holders from several sources, while what listings
// may hold in memory is scaled down so that readings wait for room and holders make room
// for each other: readers that page through a changing folder to its end, and hostile
// ones that ask for first pages of large folders and give up on them, ask for pages of
// listings they were never given, and drop their connections midway. Every reader that
// pages to the end gets each entry that stayed once; the server never holds more than
// its bound, and is left with no reading or waiter behind.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/src/clock.h"
#include "remote/src/client/client.h"
#include "remote/src/server/folder_listing.h"
#include "remote/src/server/held_listings.h"
#include "remote/src/server/listings.h"
#include "remote/src/server/server.h"
#include "remote/src/share/client.h"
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

  // The server's clock, and for each reader between a listing's first page and its end,
  // when (on that clock) it asked for the last page it has: the server last saw its listing
  // read no earlier, and sees it read again before its next page comes.
  explicit Tally(Clock& c) : clock(c) {}
  Clock& clock;
  std::mutex marks_mu;
  std::multiset<Clock::TimePoint> marks;
  // Whether the clock may move on by `step` and still leave every such reader's listing
  // plainly read, however long its next page takes to come on a loaded machine.
  bool may_move(Clock::Duration step) {
    std::lock_guard lock(marks_mu);
    return marks.empty() || clock.now() + step - *marks.begin() <= HeldListings::kReadFor / 2;
  }
};

// A reader paging through a listing while this lives, marked with when it asked for the
// last page it has.
class Paging {
 public:
  Paging(std::shared_ptr<Tally> tally, Clock::TimePoint asked) : tally_(std::move(tally)) {
    std::lock_guard lock(tally_->marks_mu);
    mark_ = tally_->marks.insert(asked);
  }
  ~Paging() {
    std::lock_guard lock(tally_->marks_mu);
    tally_->marks.erase(mark_);
  }
  Paging(const Paging&) = delete;
  Paging& operator=(const Paging&) = delete;
  // Another page came, asked for at `asked`.
  void got(Clock::TimePoint asked) {
    std::lock_guard lock(tally_->marks_mu);
    tally_->marks.erase(mark_);
    mark_ = tally_->marks.insert(asked);
  }

 private:
  std::shared_ptr<Tally> tally_;
  std::multiset<Clock::TimePoint>::iterator mark_;
};

// A page of a listing come at last: the reader is paging from its first page on.
void page_came(std::optional<Paging>& paging, const std::shared_ptr<Tally>& tally, bool first, Clock::TimePoint asked) {
  if (first) {
    paging.emplace(tally, asked);
  } else if (paging) {
    paging->got(asked);
  }
}

// A page of "big" as the client's own listing asks for it; a first page asked for again
// starts the reader's paging again.
asio::awaitable<Result<ListedPage>> page_of_big(Client& c, uint64_t offset, std::optional<std::string> listing,
                                                std::shared_ptr<std::optional<Paging>> paging,
                                                std::shared_ptr<Tally> tally) {
  if (offset == 0) paging->reset();
  const auto asked = tally->clock.now();
  auto page = co_await c.list_page("D", "big", offset, std::move(listing));
  if (page) page_came(*paging, tally, offset == 0, asked);
  co_return page;
}

// One reader's whole listing of "big" (as `list_dir` lists it), checked: every entry that
// stays ("s" and six digits), once.
asio::awaitable<bool> read_through(Client& c, size_t stable, std::shared_ptr<Tally> tally) {
  auto paging = std::make_shared<std::optional<Paging>>();
  client::ListPage pages = [&c, paging, tally](uint64_t offset, std::optional<std::string> listing) {
    return page_of_big(c, offset, std::move(listing), paging, tally);
  };
  auto listed = co_await client::list_all(std::move(pages));
  paging->reset();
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

// One link holder's listing of the shared folder "big", page by page from the listing its
// first page named, checked as a device's is.
asio::awaitable<bool> read_shared(share::ShareClient& c, size_t stable, std::shared_ptr<Tally> tally) {
  for (int tries = 1;; ++tries) {
    std::vector<protocol::Entry> all;
    std::optional<std::string> name;
    std::optional<Paging> paging;
    bool again = false;
    for (;;) {
      std::optional<std::string> from = all.empty() ? std::nullopt : name;
      const auto asked = tally->clock.now();
      auto page = co_await c.list("", all.size(), std::move(from));
      if (!page) {
        again = !all.empty() && protocol::is_listing_gone(page.error()) && tries < client::kListTries;
        if (again) break;
        tally->fault("a shared listing failed: " + page.error().to_string());
        co_return false;
      }
      if (all.empty()) name = page->listing;
      page_came(paging, tally, all.empty(), asked);
      const size_t n = page->entries.size();
      all.insert(all.end(), page->entries.begin(), page->entries.end());
      if (n < share::kMaxListing) break;
    }
    if (again) continue;
    std::set<std::string> names;
    size_t stayed = 0;
    for (const auto& e : all) {
      if (!names.insert(e.name).second) tally->fault("twice in a shared listing: " + e.name);
      stayed += e.name.size() == 7 && e.name[0] == 's';
    }
    if (stayed != stable) tally->fault(std::to_string(stayed) + " of the shared entries that stayed");
    ++tally->whole;
    co_return true;
  }
}

// A link holder's first pages given up on.
asio::awaitable<bool> abandon_shared(share::ShareClient& c, std::shared_ptr<Tally> tally) {
  for (int i = 0; i < 6; ++i) {
    auto page = co_await c.list("", 0);
    if (!page && !c.connection().is_closed()) tally->fault("a holder's first page failed: " + page.error().to_string());
  }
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
    // Time runs ten times as fast while the callers go, so that listings nobody reads
    // give way within a second, not ten, and asks that find no room give up within two.
    // It waits for a reader paging through a listing whose next page is slow to come: the
    // readers ask for each page as soon as they have the last, and on a loaded machine a
    // second between two of their pages would make theirs look like a listing nobody
    // reads, to give way again and again. It never stands still for long: a page past the
    // first waits for nothing the clock brings.
    FakeClock clock;
    ServerOptions options;
    options.clock = &clock;
    options.bind_addr = options.share_bind_addr = testing::kLoopback;
    // Room for a few listings a holder, and for fewer than all want in all.
    options.listing_bounds = {size_t{2} << 20, size_t{5} << 20, 4};
    std::vector<DriveRoot> roots = {DriveRoot{"D", drive, std::nullopt, 1, 1}};
    auto started = server_rt.run(LocalServer::start(dir / "server", "Studio", [roots] { return roots; }, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto server = *started;
    ASSERT_TRUE(server_rt.run(server->start_sharing(dir / "server")).ok());
    auto made = server->create_share_at(drive / "big", std::chrono::hours(1));
    ASSERT_TRUE(made.ok()) << made.error().to_string();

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

    // Link holders from three sources, two connections each: the first of each reads,
    // the other gives up on first pages.
    constexpr int kSources = 3;
    std::vector<std::unique_ptr<p2p::test_support::Runtime>> holder_rts;
    std::vector<std::unique_ptr<share::EndpointCell>> cells;
    std::vector<std::unique_ptr<share::ShareClient>> holders;
    for (int h = 0; h < kSources; ++h) {
      holder_rts.push_back(std::make_unique<p2p::test_support::Runtime>());
      cells.push_back(std::make_unique<share::EndpointCell>());
      cells.back()->bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(h + 2)), 0);
      auto ep = share::ShareClient::bind(*cells.back(), holder_rts.back()->ex());
      ASSERT_TRUE(ep.ok()) << ep.error().to_string();
      for (int c = 0; c < 2; ++c) {
        auto client = holder_rts.back()->run(share::ShareClient::connect(*ep, made->second));
        ASSERT_TRUE(client.ok()) << client.error().to_string();
        ASSERT_TRUE(holder_rts.back()->run(client->info()).ok());
        holders.push_back(std::make_unique<share::ShareClient>(std::move(*client)));
      }
    }

    auto tally = std::make_shared<Tally>(clock);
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
    for (size_t i = 0; i < holders.size(); ++i) {
      callers.emplace_back([&, i] {
        auto& rt = *holder_rts[i / 2];
        if (i % 2 == 0) {
          rt.run(read_shared(*holders[i], kStable, tally));
        } else {
          rt.run(abandon_shared(*holders[i], tally));
        }
      });
    }
    std::atomic<bool> going{true};
    std::thread time_runs([&] {
      while (going) {
        std::this_thread::sleep_for(10ms);
        if (tally->may_move(100ms)) clock.advance(100ms);
      }
    });
    for (auto& t : callers) t.join();
    going = false;
    time_runs.join();
    reading = false;
    changes.join();

    std::lock_guard lock(tally->mu);
    EXPECT_EQ(tally->wrong, std::vector<std::string>{});
    EXPECT_EQ(tally->whole.load(), kReaders * kConnections + kSources);
    // The readings of pages given up on end too, and leave nothing behind.
    const auto state = server->state();
    auto settled = [&] {
      std::lock_guard l(state->mu);
      return state->listings->readings.held() == 0 && state->listings->waits.empty();
    };
    EXPECT_TRUE(testing::eventually(settled));
    {
      std::lock_guard l(state->mu);
      EXPECT_EQ(state->listings->readings.reading(), 0u);
      EXPECT_LE(state->listings->held.peak(), state->listings->held.bounds().all_bytes);
    }
    devices.clear();
    holders.clear();
    for (auto& c : cells)
      if (c->endpoint) c->endpoint->close();
    server_rt.run(stop(server));
  }
  std::filesystem::remove_all(dir);
}

// One device on eight connections asks for the first page of one large folder again and
// again, all eight at once once each has its last answer, while what a device may hold has
// room for little more than one listing of it: a new reading finds the listing read a
// moment ago still in use, stops, and waits with the asks that joined it (every ask then
// held) until that listing is no longer read. Every ask ends, with its page or told the
// computer is busy, and nothing is left behind.
TEST(ListingStress, ConnectionsOfOneDeviceAskingOneLargeFolderAgainAndAgainAllEnd) {
  ::setenv("KV_P2P_RELAYS", "", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("listing-again-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto drive = dir / "drive";
  testing::make_files(drive / "big", "b", 0, 2 * protocol::kListPage);
  if (HasFatalFailure()) return;
  auto big = server::FolderListing::read(drive / "big", false, [](size_t) { return true; });
  ASSERT_TRUE(big.ok());
  {
    p2p::test_support::Runtime server_rt;
    FakeClock clock;
    ServerOptions options;
    options.clock = &clock;
    options.bind_addr = testing::kLoopback;
    const size_t bytes = (*big)->bytes();
    options.listing_bounds = {bytes * 3 / 2, bytes * 8, 4};
    std::vector<DriveRoot> roots = {DriveRoot{"D", drive, std::nullopt, 1, 1}};
    auto started = server_rt.run(LocalServer::start(dir / "server", "Studio", [roots] { return roots; }, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto server = *started;
    constexpr int kConnections = 8, kRounds = 6;
    std::vector<std::unique_ptr<testing::OtherDevice>> connections;
    connections.push_back(std::make_unique<testing::OtherDevice>(dir / "device", server->invite()));
    for (int c = 1; c < kConnections; ++c)
      connections.push_back(std::make_unique<testing::OtherDevice>(dir / "device", server->invite().addr));
    for (const auto& c : connections) ASSERT_TRUE(c->client);

    Tally tally(clock);
    std::atomic<int> ended{0}, pages{0}, busy{0};
    // When (on the server's clock) an ask last ended.
    std::mutex last_mu;
    Clock::TimePoint last_end = clock.now();
    std::barrier round(kConnections);
    std::vector<std::thread> callers;
    for (auto& c : connections) {
      callers.emplace_back([&, d = c.get()] {
        for (int r = 0; r < kRounds; ++r) {
          round.arrive_and_wait();
          auto page = d->rt.run(d->client->list_page("D", "big", 0));
          {
            std::lock_guard lock(last_mu);
            last_end = clock.now();
          }
          if (page && page->entries.size() == protocol::kListPage) {
            ++pages;
          } else if (!page && page.error().to_string() == kBusyListingText) {
            ++busy;
          } else {
            tally.fault(page ? "a short page" : page.error().to_string());
          }
        }
        ++ended;
      });
    }
    // Time runs, ten times as fast, only while a reading waits for room: on a loaded
    // machine the listing read last would otherwise stop being read before the next
    // reading began, and none would wait. An ask that waits three times its limit on that
    // clock with none ending meanwhile is one that nothing looks at: the asks are let go
    // of, so that the callers end.
    const auto state = server->state();
    bool stuck = false;
    std::thread time_runs([&] {
      while (ended < kConnections) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(state->mu);
        if (!state->listings->readings.waiting_for_room()) continue;
        Clock::TimePoint last;
        {
          std::lock_guard l(last_mu);
          last = last_end;
        }
        if (clock.now() - last < 3 * Listings::kWaitLimit) {
          clock.advance(100ms);
        } else if (!stuck) {
          stuck = true;
          server::stop_listings(*state);
        }
      }
    });
    for (auto& t : callers) t.join();
    time_runs.join();
    EXPECT_FALSE(stuck) << "asks were left waiting with nothing to look at them";
    EXPECT_EQ(tally.wrong, std::vector<std::string>{});
    EXPECT_EQ(pages + busy, kConnections * kRounds);
    EXPECT_GT(pages.load(), 0);
    auto settled = [&] {
      std::lock_guard l(state->mu);
      return state->listings->readings.held() == 0 && state->listings->waits.empty();
    };
    EXPECT_TRUE(testing::eventually(settled));
    connections.clear();
    server_rt.run(stop(server));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote
