// Paged listings of a file server (a kvtool process of its own), each case against a
// baseline measured in the same run:
// - while one paired device keeps asking for the first page of a folder of 200,000
//   entries on eight connections and gives up after each: how long another device's
//   listing of a folder of 20,000 entries takes, against the same listing with nothing
//   else asked (target: within twice that), and the server's resident memory before, at
//   its peak and after;
// - one paired device asking on eight connections for the first page of a folder of
//   200,000 entries again and again for 30 s, each answer read whole, and nothing else
//   asked; and sixteen holders of a share link, from one address, doing the same with a
//   shared folder of 200,000 entries: that every connection ends (within a minute after),
//   how many pages came and how many asks were told the computer is busy, and the longest
//   wait for one, against the same first page asked alone;
// - one device listing four folders of 200,000 entries at once, each on a connection of
//   its own: how long each takes, against one of them listed alone (target: a small
//   multiple), and the server's peak resident memory above its size at rest, against
//   what a device may hold in listings (64 MiB);
// - a paired device's listing of a folder of 20,000 entries while sixteen holders of a
//   share link, from two loopback addresses, page through a shared folder of 200,000 entries over and over, against
//   the same listing alone (target: within twice that);
// - a paired device's first page of a folder of 200,000 entries while 32 holders of a
//   share link, each from a loopback address of its own, keep their listings of a shared
//   folder of 82,000 entries read (the second page every 3 s), against the same first
//   page alone (target: a small multiple), and the server's peak resident memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/kvtool_process.h"
#include "core/src/error.h"
#include "remote/src/client/client.h"
#include "remote/src/server/listings.h"
#include "remote/src/share/client.h"
#include "remote/src/share/server.h"
#include "remote/src/share/ticket.h"
#include "remote/src/ticket.h"

namespace {

using namespace kv;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using Steady = std::chrono::steady_clock;
using remote::Client;

constexpr size_t kHuge = 200'000, kListed = 20'000;
constexpr int kConnections = 8;

void make_files(const fsys::path& dir, size_t n) {
  fsys::create_directories(dir);
  char name[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "IMG_%06zu.JPG", i);
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    ::close(fd);
  }
}

// A fresh folder for one run.
fsys::path fresh_dir() {
  std::string pattern = "/tmp/kv-listing-bench-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// A remote server of the drive at `dir`/drive, and its invite.
struct Served {
  explicit Served(const fsys::path& dir)
      : process({"remote", "serve", "--config", (dir / "server").string(), "--name", "Bench", "--drive",
                 "D=" + (dir / "drive").string()}) {
    auto first = process.first_line();
    auto read = remote::Ticket::from_str(first["ticket"].get<std::string>());
    if (!read) std::abort();
    ticket = *read;
  }
  bench::Kvtool process;
  remote::Ticket ticket;
};

std::shared_ptr<p2p::Endpoint> bind(bench::Runtime& rt, const fsys::path& folder) {
  auto ep = rt.block(Client::bind(folder, p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)));
  if (!ep) std::abort();
  return *ep;
}

// A device on `ep`, paired with the server whose invite is `ticket`.
Client pair(bench::Runtime& rt, const std::shared_ptr<p2p::Endpoint>& ep, const remote::Ticket& ticket) {
  auto paired = rt.block(Client::pair(ep, ticket, "Lister", remote::protocol::DeviceKind::Computer));
  if (!paired) std::abort();
  return std::move(paired->first);
}

// What a read of an invite or a link gave; the run stops where it failed.
template <class T>
T read_or_stop(Result<T> read) {
  if (!read) std::abort();
  return std::move(*read);
}

// One run of a benchmark beside link holders: a fresh folder whose drive holds `shared`
// files in its folder "shared" and `others` in its folder `other`, a share server of that
// drive that shares "shared" by a link, and a device paired with the server (the lister)
// on a runtime of its own.
struct LinkShareRun {
  LinkShareRun(size_t shared, const std::string& other, size_t others)
      : dir([&] {
          const fsys::path d = fresh_dir();
          make_files(d / "drive" / "shared", shared);
          make_files(d / "drive" / other, others);
          return d;
        }()),
        serve({"share", "serve", "--config", (dir / "server").string(), "--drive", "D=" + (dir / "drive").string(),
               "--item", (dir / "drive" / "shared").string()}),
        first(serve.first_line()),
        link(read_or_stop(remote::share::ShareTicket::from_str(first["link"].get<std::string>()))),
        ep(bind(rt, dir / "lister")),
        lister(pair(rt, ep, read_or_stop(remote::Ticket::from_str(first["invite"].get<std::string>())))) {}

  fsys::path dir;
  bench::Kvtool serve;
  nlohmann::json first;  // the server's first line: its invite and the link
  remote::share::ShareTicket link;
  bench::Runtime rt;
  std::shared_ptr<p2p::Endpoint> ep;
  Client lister;
};

// The listing of a folder of `n` entries, whole, in milliseconds.
double list_once(bench::Runtime& rt, Client& c, const std::string& folder = "medium", size_t n = kListed) {
  const auto start = Steady::now();
  auto listed = rt.block(c.list_dir("D", folder));
  if (!listed || listed->size() != n) {
    std::fprintf(stderr, "the listing failed: %s\n", listed ? "short" : listed.error().to_string().c_str());
    std::abort();
  }
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// First pages of "huge", each given up after it came, until told to stop.
asio::awaitable<void> abandon_first_pages(std::shared_ptr<Client> c, std::shared_ptr<std::atomic<bool>> go,
                                          std::shared_ptr<std::atomic<int>> asked,
                                          std::shared_ptr<std::atomic<int>> left) {
  while (*go) {
    auto page = co_await c->list_page("D", "huge", 0);
    if (!page) break;
    ++*asked;
  }
  --*left;
}

void BM_ListingBesideAbandonedFirstPages(benchmark::State& state) {
  for (auto _ : state) {
    const fsys::path dir = fresh_dir();
    make_files(dir / "drive" / "huge", kHuge);
    make_files(dir / "drive" / "medium", kListed);
    Served served(dir);
    auto& serve = served.process;
    bench::Runtime rt;
    // The device that lists, and the one that gives up, its companion.
    auto lister_ep = bind(rt, dir / "lister");
    Client lister = pair(rt, lister_ep, served.ticket);
    auto quitter_ep = bind(rt, dir / "quitter");
    const remote::protocol::Request add = remote::protocol::Request::AddCompanion{quitter_ep->id().to_hex(), "Quitter"};
    if (!rt.block(lister.request(add))) std::abort();

    // Alone: after one listing to warm the caches, nine.
    list_once(rt, lister);
    std::vector<double> alone;
    for (int i = 0; i < 9; ++i) alone.push_back(list_once(rt, lister));
    const double rss_before = serve.rss_mib();

    // Beside the device that gives up on first pages, once it is under way.
    auto go = std::make_shared<std::atomic<bool>>(true);
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(kConnections);
    std::vector<std::shared_ptr<Client>> quitters;
    for (int i = 0; i < kConnections; ++i) {
      auto c = rt.block(Client::connect(quitter_ep, served.ticket.addr));
      if (!c) std::abort();
      quitters.push_back(std::make_shared<Client>(std::move(*c)));
      asio::co_spawn(rt.io, abandon_first_pages(quitters.back(), go, asked, left), asio::detached);
    }
    while (asked->load() < kConnections) std::this_thread::sleep_for(10ms);
    std::vector<double> beside;
    for (int i = 0; i < 9; ++i) beside.push_back(list_once(rt, lister));
    const double rss_during = serve.rss_mib();
    *go = false;
    while (left->load() > 0) std::this_thread::sleep_for(10ms);
    const int given_up = asked->load();
    for (auto& q : quitters) q->close();
    std::this_thread::sleep_for(2s);

    const double a = median(alone), b = median(beside);
    state.counters["alone_ms"] = a;
    state.counters["beside_ms"] = b;
    state.counters["ratio"] = b / a;
    state.counters["first_pages_given_up"] = given_up;
    state.counters["server_before_MiB"] = rss_before;
    state.counters["server_during_MiB"] = rss_during;
    state.counters["server_peak_MiB"] = serve.peak_mib();
    state.counters["server_after_MiB"] = serve.rss_mib();
    std::fprintf(stderr, "listing of %zu entries: alone %.0f ms, beside %d connections giving up on first pages of "
                 "%zu entries %.0f ms (%.2fx); server %.0f MiB before, %.0f during, peak %.0f, after %.0f\n",
                 kListed, a, kConnections, kHuge, b, b / a, rss_before, rss_during, serve.peak_mib(),
                 serve.rss_mib());
    lister.close();
    lister_ep->close();
    quitter_ep->close();
    fsys::remove_all(dir);
  }
}
BENCHMARK(BM_ListingBesideAbandonedFirstPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A first page of a large folder, as one connection asks for it.
using FirstPage = std::function<asio::awaitable<Result<remote::ListedPage>>()>;

// What the connections asking for first pages again and again got.
struct FirstPages {
  std::atomic<int> pages{0}, busy{0}, failed{0}, left{0};
  std::mutex mu;
  std::vector<double> waits_ms;
  std::string first_failure;
};

// First pages on one connection, each read whole, until `until`.
asio::awaitable<void> first_pages_until(FirstPage ask, Steady::time_point until, std::shared_ptr<FirstPages> got) {
  while (Steady::now() < until) {
    const auto start = Steady::now();
    auto page = co_await ask();
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    {
      std::lock_guard lock(got->mu);
      got->waits_ms.push_back(ms);
    }
    if (page && page->entries.size() == remote::protocol::kListPage) {
      ++got->pages;
    } else if (!page && page.error().to_string() == remote::kBusyListingText) {
      ++got->busy;
    } else {
      ++got->failed;
      std::lock_guard lock(got->mu);
      if (got->first_failure.empty()) got->first_failure = page ? "a short page" : page.error().to_string();
      if (!page) break;  // its connection was closed
    }
  }
  --got->left;
}

// The first page asked by `alone` five times (after once to warm the caches), then by all
// the askers `connect` gives at once, again and again for 30 s; those still waiting a
// minute after that are let go of (`let_go` closes their connections). Between the two,
// the listings read alone are left unread for a while, so that they are their holder's to
// give way.
void first_pages_again_and_again(benchmark::State& state, bench::Runtime& rt, bench::Kvtool& server,
                                 const char* who, const FirstPage& alone,
                                 const std::function<std::vector<FirstPage>()>& connect,
                                 const std::function<void()>& let_go) {
  constexpr auto kAsking = 30s, kAfter = 60s;
  std::vector<double> alone_ms;
  for (int i = 0; i < 6; ++i) {
    const auto start = Steady::now();
    auto page = rt.block(alone());
    if (!page || page->entries.size() != remote::protocol::kListPage) std::abort();
    if (i > 0) alone_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::this_thread::sleep_for(remote::HeldListings::kReadFor + 1s);

  const std::vector<FirstPage> askers = connect();
  auto got = std::make_shared<FirstPages>();
  got->left = static_cast<int>(askers.size());
  const auto start = Steady::now();
  for (const auto& ask : askers) asio::co_spawn(rt.io, first_pages_until(ask, start + kAsking, got), asio::detached);
  while (got->left.load() > 0 && Steady::now() < start + kAsking + kAfter) std::this_thread::sleep_for(10ms);
  const int ended = static_cast<int>(askers.size()) - got->left.load();
  let_go();
  while (got->left.load() > 0) std::this_thread::sleep_for(10ms);
  const double took = std::chrono::duration<double>(Steady::now() - start).count();

  double longest = 0, mid = 0;
  {
    std::lock_guard lock(got->mu);
    if (!got->waits_ms.empty()) {
      longest = *std::max_element(got->waits_ms.begin(), got->waits_ms.end());
      mid = median(got->waits_ms);
    }
  }
  const double a = median(alone_ms);
  state.counters["ended"] = ended;
  state.counters["pages"] = got->pages.load();
  state.counters["busy"] = got->busy.load();
  state.counters["failed"] = got->failed.load();
  state.counters["alone_ms"] = a;
  state.counters["median_wait_ms"] = mid;
  state.counters["longest_wait_ms"] = longest;
  state.counters["longest_ratio"] = longest / a;
  state.counters["server_peak_MiB"] = server.peak_mib();
  std::fprintf(stderr,
               "%zu %s asking for first pages of %zu entries for %.0f s: %d of them ended (all in %.0f s), %d pages, "
               "%d told busy, %d failed or let go of; waits: median %.0f ms, longest %.0f ms, against %.0f ms alone "
               "(%.1fx); server peak %.0f MiB\n",
               askers.size(), who, kHuge, std::chrono::duration<double>(kAsking).count(), ended, took,
               got->pages.load(), got->busy.load(), got->failed.load(), mid, longest, a, longest / a, server.peak_mib());
  if (!got->first_failure.empty()) std::fprintf(stderr, "the first failure: %s\n", got->first_failure.c_str());
}

void BM_FirstPagesOfOneDeviceAgainAndAgain(benchmark::State& state) {
  for (auto _ : state) {
    const fsys::path dir = fresh_dir();
    make_files(dir / "drive" / "huge", kHuge);
    Served served(dir);
    bench::Runtime rt;
    auto ep = bind(rt, dir / "device");
    auto device = std::make_shared<Client>(pair(rt, ep, served.ticket));
    auto first_page = [](std::shared_ptr<Client> c) -> FirstPage {
      return [c] { return c->list_page("D", "huge", 0); };
    };
    std::vector<std::shared_ptr<Client>> connections;
    auto connect = [&] {
      std::vector<FirstPage> askers;
      for (int i = 0; i < kConnections; ++i) {
        auto c = rt.block(Client::connect(ep, served.ticket.addr));
        if (!c) std::abort();
        connections.push_back(std::make_shared<Client>(std::move(*c)));
        askers.push_back(first_page(connections.back()));
      }
      return askers;
    };
    first_pages_again_and_again(state, rt, served.process, "connections of one device", first_page(device), connect,
                                [&] {
                                  for (auto& c : connections) c->close();
                                });
    device->close();
    ep->close();
    fsys::remove_all(dir);
  }
}
BENCHMARK(BM_FirstPagesOfOneDeviceAgainAndAgain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FirstPagesOfLinkHoldersOfOneAddressAgainAndAgain(benchmark::State& state) {
  constexpr int kHolders = 16;
  for (auto _ : state) {
    LinkShareRun run(kHuge, "medium", 1);
    auto& rt = run.rt;
    remote::share::EndpointCell cell;
    cell.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto holder_ep = remote::share::ShareClient::bind(cell, rt.io.get_executor());
    if (!holder_ep) std::abort();
    auto first_page = [](std::shared_ptr<remote::share::ShareClient> c) -> FirstPage {
      return [c]() -> asio::awaitable<Result<remote::ListedPage>> {
        // Named: the path is taken by reference, and the call may outlive a temporary.
        const std::string root;
        co_return co_await c->list(root, 0);
      };
    };
    std::vector<std::shared_ptr<remote::share::ShareClient>> holders;
    auto holder = [&] {
      auto c = rt.block(remote::share::ShareClient::connect(*holder_ep, run.link));
      if (!c) std::abort();
      holders.push_back(std::make_shared<remote::share::ShareClient>(std::move(*c)));
      return first_page(holders.back());
    };
    const FirstPage alone = holder();
    auto connect = [&] {
      std::vector<FirstPage> askers;
      for (int i = 0; i < kHolders; ++i) askers.push_back(holder());
      return askers;
    };
    first_pages_again_and_again(state, rt, run.serve, "link holders of one address", alone, connect, [&] {
      for (auto& h : holders) h->connection().close(0, "done");
    });
    run.lister.close();
    run.ep->close();
    (*holder_ep)->close();
    fsys::remove_all(run.dir);
  }
}
BENCHMARK(BM_FirstPagesOfLinkHoldersOfOneAddressAgainAndAgain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

asio::awaitable<double> timed_listing(Client& c, std::string folder) {
  const auto start = Steady::now();
  auto listed = co_await c.list_dir("D", folder);
  if (!listed || listed->size() != kHuge) {
    std::fprintf(stderr, "the listing of %s failed: %s\n", folder.c_str(),
                 listed ? "short" : listed.error().to_string().c_str());
    std::abort();
  }
  co_return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void BM_FourLargeFoldersAtOnce(benchmark::State& state) {
  const std::vector<std::string> folders = {"f1", "f2", "f3", "f4"};
  for (auto _ : state) {
    const fsys::path dir = fresh_dir();
    for (const auto& f : folders) make_files(dir / "drive" / f, kHuge);
    Served served(dir);
    auto& serve = served.process;
    bench::Runtime rt;
    auto ep = bind(rt, dir / "lister");
    Client lister = pair(rt, ep, served.ticket);
    std::vector<std::shared_ptr<Client>> connections;
    for (size_t i = 0; i < folders.size(); ++i) {
      auto c = rt.block(Client::connect(ep, served.ticket.addr));
      if (!c) std::abort();
      connections.push_back(std::make_shared<Client>(std::move(*c)));
    }

    // Alone: one listing to warm the caches, then three of the first folder. Its listing
    // is let go of (its last page, a minute) before the four.
    for (const auto& f : folders) list_once(rt, lister, f, kHuge);
    std::vector<double> alone;
    for (int i = 0; i < 3; ++i) alone.push_back(list_once(rt, lister, folders[0], kHuge));
    std::this_thread::sleep_for(2s);
    const double rest = serve.rss_mib();
    serve.reset_peak();

    // The four at once.
    const auto start = Steady::now();
    auto times = std::make_shared<std::vector<double>>(folders.size());
    auto left = std::make_shared<std::atomic<int>>(static_cast<int>(folders.size()));
    for (size_t i = 0; i < folders.size(); ++i) {
      auto task = [](std::shared_ptr<Client> c, std::string f, std::shared_ptr<std::vector<double>> times, size_t i,
                     std::shared_ptr<std::atomic<int>> left) -> asio::awaitable<void> {
        (*times)[i] = co_await timed_listing(*c, f);
        --*left;
      };
      asio::co_spawn(rt.io, task(connections[i], folders[i], times, i, left), asio::detached);
    }
    while (left->load() > 0) std::this_thread::sleep_for(10ms);
    const double all = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    const double peak = serve.peak_mib();

    const double a = median(alone), slowest = *std::max_element(times->begin(), times->end());
    state.counters["alone_ms"] = a;
    state.counters["slowest_of_four_ms"] = slowest;
    state.counters["all_four_ms"] = all;
    state.counters["ratio"] = slowest / a;
    state.counters["server_rest_MiB"] = rest;
    state.counters["server_peak_MiB"] = peak;
    state.counters["peak_over_rest_MiB"] = peak - rest;
    state.counters["device_bound_MiB"] = 64;
    std::fprintf(stderr,
                 "four folders of %zu entries at once: %.0f, %.0f, %.0f and %.0f ms (all %.0f ms), against %.0f ms "
                 "alone (slowest %.2fx); server %.0f MiB at rest, peak %.0f MiB (%.0f above rest, bound 64)\n",
                 kHuge, (*times)[0], (*times)[1], (*times)[2], (*times)[3], all, a, slowest / a, rest, peak,
                 peak - rest);
    for (auto& c : connections) c->close();
    lister.close();
    ep->close();
    fsys::remove_all(dir);
  }
}
BENCHMARK(BM_FourLargeFoldersAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One holder of the link: the shared folder listed whole, page after page from the
// listing its first page named, again and again until told to stop.
asio::awaitable<void> page_shared(std::shared_ptr<remote::share::ShareClient> c, std::shared_ptr<std::atomic<bool>> go,
                                  std::shared_ptr<std::atomic<int>> pages, std::shared_ptr<std::atomic<int>> left) {
  while (*go) {
    std::optional<std::string> name;
    for (uint64_t offset = 0; *go;) {
      std::optional<std::string> from = offset == 0 ? std::nullopt : name;
      auto page = co_await c->list("", offset, std::move(from));
      if (!page) {
        std::fprintf(stderr, "a holder's page failed: %s\n", page.error().to_string().c_str());
        break;
      }
      ++*pages;
      if (offset == 0) name = page->listing;
      offset += page->entries.size();
      if (page->entries.size() < remote::share::kMaxListing) break;
    }
  }
  --*left;
}

void BM_ListingBesideLinkHolders(benchmark::State& state) {
  constexpr int kHolders = 16;
  for (auto _ : state) {
    LinkShareRun run(kHuge, "medium", kListed);
    auto& rt = run.rt;

    list_once(rt, run.lister);
    std::vector<double> alone;
    for (int i = 0; i < 9; ++i) alone.push_back(list_once(rt, run.lister));

    // From two addresses, as many from each as one source may hold.
    remote::share::EndpointCell cells[2];
    std::shared_ptr<p2p::Endpoint> holder_eps[2];
    for (int a = 0; a < 2; ++a) {
      cells[a].bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(a + 1)), 0);
      auto ep = remote::share::ShareClient::bind(cells[a], rt.io.get_executor());
      if (!ep) std::abort();
      holder_eps[a] = *ep;
    }
    auto go = std::make_shared<std::atomic<bool>>(true);
    auto pages = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(kHolders);
    std::vector<std::shared_ptr<remote::share::ShareClient>> holders;
    for (int i = 0; i < kHolders; ++i) {
      auto c = rt.block(remote::share::ShareClient::connect(holder_eps[i % 2], run.link));
      if (!c) std::abort();
      holders.push_back(std::make_shared<remote::share::ShareClient>(std::move(*c)));
      asio::co_spawn(rt.io, page_shared(holders.back(), go, pages, left), asio::detached);
    }
    while (pages->load() < 2 * kHolders) std::this_thread::sleep_for(10ms);
    const auto start = Steady::now();
    const int pages_before = pages->load();
    std::vector<double> beside;
    for (int i = 0; i < 9; ++i) beside.push_back(list_once(rt, run.lister));
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const int holder_pages = pages->load() - pages_before;
    *go = false;
    while (left->load() > 0) std::this_thread::sleep_for(10ms);

    const double a = median(alone), b = median(beside);
    state.counters["alone_ms"] = a;
    state.counters["beside_ms"] = b;
    state.counters["ratio"] = b / a;
    state.counters["holders_pages_per_s"] = holder_pages / seconds;
    state.counters["server_peak_MiB"] = run.serve.peak_mib();
    std::fprintf(stderr,
                 "listing of %zu entries: alone %.0f ms, beside %d link holders paging a folder of %zu entries "
                 "%.0f ms (%.2fx); the holders got %.0f pages a second meanwhile; server peak %.0f MiB\n",
                 kListed, a, kHolders, kHuge, b, b / a, holder_pages / seconds, run.serve.peak_mib());
    for (auto& h : holders) h->connection().close(0, "done");
    run.lister.close();
    run.ep->close();
    for (auto& ep : holder_eps) ep->close();
    fsys::remove_all(run.dir);
  }
}
BENCHMARK(BM_ListingBesideLinkHolders)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A link holder keeps its listing read: the page from `offset` of the listing named, every 3 s.
asio::awaitable<void> keep_reading(std::shared_ptr<remote::share::ShareClient> c, std::optional<std::string> name,
                                   uint64_t offset, std::shared_ptr<std::atomic<bool>> go,
                                   std::shared_ptr<std::atomic<int>> failed, std::shared_ptr<std::atomic<int>> left) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (*go) {
    auto page = co_await c->list("", offset, name);
    if (!page) ++*failed;
    for (int i = 0; i < 30 && *go; ++i) {
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  --*left;
}

void BM_FirstPageBesideThirtyTwoLinkHolders(benchmark::State& state) {
  constexpr int kHolders = 32;
  constexpr size_t kShared = 82'000;
  for (auto _ : state) {
    LinkShareRun run(kShared, "huge", kHuge);
    auto& rt = run.rt;
    // The device's first page of "huge": a whole reading of it each time.
    auto first_page = [&] {
      const auto start = Steady::now();
      auto page = rt.block(run.lister.list_page("D", "huge", 0));
      if (!page || page->entries.size() != remote::protocol::kListPage) {
        std::fprintf(stderr, "the first page failed: %s\n", page ? "short" : page.error().to_string().c_str());
        std::abort();
      }
      return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    };
    first_page();
    std::vector<double> alone;
    for (int i = 0; i < 5; ++i) alone.push_back(first_page());
    run.serve.reset_peak();

    // The holders, one after another, each from an address of its own, each then keeping
    // its listing read.
    std::vector<std::unique_ptr<remote::share::EndpointCell>> cells;
    std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
    std::vector<std::shared_ptr<remote::share::ShareClient>> holders;
    auto go = std::make_shared<std::atomic<bool>>(true);
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(kHolders);
    for (int i = 0; i < kHolders; ++i) {
      cells.push_back(std::make_unique<remote::share::EndpointCell>());
      cells.back()->bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(10 + i)), 0);
      auto holder_ep = remote::share::ShareClient::bind(*cells.back(), rt.io.get_executor());
      if (!holder_ep) std::abort();
      endpoints.push_back(*holder_ep);
      auto c = rt.block(remote::share::ShareClient::connect(*holder_ep, run.link));
      if (!c) std::abort();
      holders.push_back(std::make_shared<remote::share::ShareClient>(std::move(*c)));
      auto page = rt.block(holders.back()->list("", 0, std::nullopt));
      if (!page) {
        std::fprintf(stderr, "a holder's first page failed: %s\n", page.error().to_string().c_str());
        std::abort();
      }
      asio::co_spawn(rt.io, keep_reading(holders.back(), page->listing, remote::share::kMaxListing, go, failed, left),
                     asio::detached);
    }
    std::vector<double> beside;
    for (int i = 0; i < 5; ++i) beside.push_back(first_page());
    const double peak = run.serve.peak_mib();
    *go = false;
    while (left->load() > 0) std::this_thread::sleep_for(10ms);

    const double a = median(alone), b = median(beside);
    state.counters["alone_ms"] = a;
    state.counters["beside_ms"] = b;
    state.counters["ratio"] = b / a;
    state.counters["holder_pages_failed"] = failed->load();
    state.counters["server_peak_MiB"] = peak;
    std::fprintf(stderr,
                 "first page of %zu entries: alone %.0f ms, beside %d link holders from %d addresses keeping a "
                 "folder of %zu entries read %.0f ms (%.2fx); %d of their pages failed; server peak %.0f MiB\n",
                 kHuge, a, kHolders, kHolders, kShared, b, b / a, failed->load(), peak);
    for (auto& h : holders) h->connection().close(0, "done");
    run.lister.close();
    run.ep->close();
    for (auto& e : endpoints) e->close();
    fsys::remove_all(run.dir);
  }
}
BENCHMARK(BM_FirstPageBesideThirtyTwoLinkHolders)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
