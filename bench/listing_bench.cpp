// Paged listings of a file server (`kvtool remote serve`, a process of its own) while one
// paired device keeps asking for the first page of a folder of 200,000 entries on eight
// connections and gives up after each: how long another device's listing of a folder of
// 20,000 entries takes, against the same listing with nothing else asked, in the same
// run (target: within twice that), and the server's resident memory before, at its
// peak and after.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "bench/kvtool_process.h"
#include "remote/src/client/client.h"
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

std::shared_ptr<p2p::Endpoint> bind(bench::Runtime& rt, const fsys::path& folder) {
  auto ep = rt.block(Client::bind(folder, p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)));
  if (!ep) std::abort();
  return *ep;
}

// The listing of "medium", whole, in milliseconds.
double list_once(bench::Runtime& rt, Client& c) {
  const auto start = Steady::now();
  auto listed = rt.block(c.list_dir("D", "medium"));
  if (!listed || listed->size() != kListed) {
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
    std::string pattern = "/tmp/kv-listing-bench-XXXXXX";
    const fsys::path dir = ::mkdtemp(pattern.data());
    make_files(dir / "drive" / "huge", kHuge);
    make_files(dir / "drive" / "medium", kListed);
    bench::Kvtool serve({"remote", "serve", "--config", (dir / "server").string(), "--name", "Bench", "--drive",
                  "D=" + (dir / "drive").string()});
    auto first = serve.first_line();
    auto ticket = remote::Ticket::from_str(first["ticket"].get<std::string>());
    if (!ticket) std::abort();
    bench::Runtime rt;
    // The device that lists, and the one that gives up, its companion.
    auto lister_ep = bind(rt, dir / "lister");
    auto paired = rt.block(Client::pair(lister_ep, *ticket, "Lister", remote::protocol::DeviceKind::Computer));
    if (!paired) std::abort();
    Client lister = std::move(paired->first);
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
      auto c = rt.block(Client::connect(quitter_ep, ticket->addr));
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

}  // namespace

BENCHMARK_MAIN();
