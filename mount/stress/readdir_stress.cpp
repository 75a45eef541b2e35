// Many readers page through one large folder of a mounted computer at once while its
// listing comes in page by page, starts again part way, fails now and then and is
// fetched anew as it ages; others look names up, ask for attributes, and send cookies
// that were never given out. Every reader that reaches the end got each name once and
// every name that stayed in the folder throughout; nothing else fails but with an I/O
// error, or a bad cookie for the cookies made up.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "mount/src/fs.h"
#include "mount/tests/support.h"

namespace kv::mount {
namespace {

using remote::protocol::Entry;

std::vector<Entry> named(size_t from, size_t to, const char* prefix) {
  std::vector<Entry> out;
  for (size_t i = from; i < to; ++i) out.push_back(test::file(prefix + std::to_string(100000 + i), i));
  return out;
}

struct Tally {
  std::atomic<int> ended{0}, failed{0}, bad_cookies{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  void fault(std::string what) {
    std::lock_guard lock(mu);
    wrong.push_back(std::move(what));
  }
};

// One reader's whole listing from the first page; `stop_after` pages at most.
asio::awaitable<bool> read_through(std::shared_ptr<RemoteFs> fs, FileId dir, size_t max, size_t stop_after,
                                   std::shared_ptr<Tally> tally) {
  std::vector<std::string> names;
  uint64_t cookie = 0;
  for (size_t pages = 0; pages < stop_after; ++pages) {
    auto page = co_await fs->readdir(dir, cookie, max);
    if (!page.ok()) {
      if (page.status() != Stat::Io) tally->fault("a page failed with " + std::to_string(int(page.status())));
      ++tally->failed;
      co_return true;
    }
    for (auto& e : page.value().entries) names.push_back(e.name);
    if (page.value().end) {
      std::set<std::string> once(names.begin(), names.end());
      // The names that stay in every listing of the folder: "s…" 0 to 2,999.
      size_t stayed = 0;
      for (const auto& n : once) stayed += n[0] == 's';
      if (once.size() != names.size() || stayed != 3000)
        tally->fault(std::to_string(names.size()) + " names, " + std::to_string(once.size()) + " different, " +
                     std::to_string(stayed) + " of those that stayed");
      ++tally->ended;
      co_return true;
    }
    if (page.value().entries.empty()) {
      tally->fault("an empty page before the end");
      co_return true;
    }
    cookie = page.value().entries.back().cookie;
  }
  co_return true;
}

// Lookups, attributes and cookies never given out.
asio::awaitable<bool> poke(std::shared_ptr<RemoteFs> fs, FileId dir, unsigned seed, std::shared_ptr<Tally> tally) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 40; ++i) {
    auto found = co_await fs->lookup(dir, "s" + std::to_string(100000 + rng() % 3000));
    if (found.ok()) {
      (void)co_await fs->getattr(found.value());
    } else if (found.status() != Stat::Io) {
      tally->fault("a lookup failed with " + std::to_string(int(found.status())));
    }
    // Some name a reading the mount may hold (readings are counted from 1).
    const uint64_t reading = rng() % 2 ? uint64_t{1 + rng() % 8} << 40 : 0;
    const uint64_t made_up = reading | (1'000'000 + rng() % 1000);
    auto page = co_await fs->readdir(dir, made_up, 1 + rng() % 50);
    if (page.ok() || (page.status() != Stat::BadCookie && page.status() != Stat::Io))
      tally->fault("a made-up cookie answered " + std::to_string(int(page.ok() ? Stat::Ok : page.status())));
    if (!page.ok() && page.status() == Stat::BadCookie) ++tally->bad_cookies;
  }
  co_return true;
}

TEST(ReaddirStress, ManyReadersOfOneFolderWhileItsListingComesInPages) {
  test::Runtime rt;
  FakeClock clock;
  auto link = std::make_shared<test::FakeLink>();
  auto fs = RemoteFs::create(link, rt.ex(), clock);
  link->drives = {{"D", 0, 0}};
  link->dirs["D"] = {test::folder("big")};
  // 3,000 names that stay, and some that go when the listing starts again and others
  // that come then.
  auto listing = named(0, 3000, "s");
  auto going = named(0, 200, "g");
  listing.insert(listing.begin(), going.begin(), going.end());
  auto after = named(0, 3000, "s");
  auto coming = named(0, 200, "c");
  after.insert(after.begin(), coming.begin(), coming.end());
  link->dirs["D/big"] = listing;
  const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
  const FileId big = rt.run(fs->lookup(d, "big")).value();
  link->paging = test::FakeLink::Paging{&clock, 250, std::chrono::milliseconds(200), SIZE_MAX, 5, after};

  // The computer's pages come as the clock moves; a listing is fetched anew once 5 s old.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock.advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Now and then a listing fails from the start.
  std::thread failing([&] {
    std::mt19937 rng(7);
    while (!done) {
      link->fail = rng() % 8 == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto tally = std::make_shared<Tally>();
  std::vector<std::future<bool>> all;
  for (int round = 0; round < 4; ++round) {
    for (size_t r = 0; r < 12; ++r) {
      const size_t max = 1 + (r * 37 + static_cast<size_t>(round) * 11) % 400;
      const size_t stop_after = r % 4 == 3 ? 3 : SIZE_MAX;  // some stop part way
      all.push_back(rt.start(read_through(fs, big, max, stop_after, tally)));
    }
    for (unsigned p = 0; p < 4; ++p)
      all.push_back(rt.start(poke(fs, big, p + 10 * static_cast<unsigned>(round), tally)));
  }
  for (auto& f : all) {
    ASSERT_EQ(f.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    f.get();
  }
  done = true;
  ticker.join();
  failing.join();
  EXPECT_EQ(tally->wrong, std::vector<std::string>{});
  EXPECT_GT(tally->ended.load(), 0);
  EXPECT_GT(tally->bad_cookies.load(), 0);
}

}  // namespace
}  // namespace kv::mount
