// kvrelay as its own process under a flood of silent connections: 10,000 raw TCP
// connections that never send a byte, then 10,000 more, from 100 loopback addresses,
// opened by flooding processes of their own. kvrelay runs under its systemd unit's task
// limit where the machine lets the benchmark make a control group; its open-file limit is
// what the machine allows (it keeps its connections just below it).
// Figures: the relay's thread count (its pool stays as it is) and resident memory at the
// peaks, and the slowest lookup (on a fresh TLS connection, and on one kept open) and relayed echo
// (a QUIC stream between two endpoints, one in a process of its own, through the relay
// only) before, during and after the flood, with the median and 99th percentile during it.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/child.h"
#include "bench/kvrelay_process.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/lookup_client.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/relay_peer.h"

namespace {

using namespace kv::p2p;
using namespace std::chrono_literals;
constexpr const char* kEchoAlpn = "bench/echo/1";
constexpr int kWave = 10'000;
constexpr int kSources = 100;
constexpr int kFloodersPerWave = 2;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// `relay_bench --echo URL`: an echoing endpoint homed on the relay, publishing to it,
// until standard input ends. It says its id once the relay has admitted it.
int echo_main(const std::string& url) {
  Runtime rt;
  auto ep = Endpoint::builder()
                .alpn(kEchoAlpn, kv::p2p::test_support::echo)
                .relay_map({{url, std::nullopt}})
                .lookup({url})
                .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                .bind(rt.io.get_executor());
  if (!ep || !(*ep)->core()->relay_client(url, std::nullopt, false)->wait_ready(10s).ok()) return 1;
  std::printf("%s\n", (*ep)->id().to_hex().c_str());
  std::fflush(stdout);
  while (kv::bench::parent_line()) {
  }
  (*ep)->close();
  return 0;
}

struct Worst {
  std::mutex mu;
  double echo_ms = 0, lookup_ms = 0, kept_lookup_ms = 0;
  int failures = 0, probes = 0;
  std::vector<double> echoes, lookups;
  void add(double echo, double lookup, double kept_lookup) {
    std::lock_guard lock(mu);
    echo_ms = std::max(echo_ms, echo);
    lookup_ms = std::max(lookup_ms, lookup);
    kept_lookup_ms = std::max(kept_lookup_ms, kept_lookup);
    echoes.push_back(echo);
    lookups.push_back(lookup);
    ++probes;
  }
  static double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const auto at = v.begin() + static_cast<long>(static_cast<double>(v.size() - 1) * p);
    std::nth_element(v.begin(), at, v.end());
    return *at;
  }
  static double over(const std::vector<double>& v, double ms) {
    return static_cast<double>(std::count_if(v.begin(), v.end(), [&](double x) { return x > ms; }));
  }
  void fail() {
    std::lock_guard lock(mu);
    ++failures;
  }
};

void BM_RelayUnderSilentFlood(benchmark::State& state) {
  // As many descriptors as root allows, for the flood here and the relay it starts.
  rlimit files{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  kv::bench::Kvrelay relay;
  if (!relay.start("relay-bench", {})) {
    state.SkipWithError("couldn't start kvrelay");
    return;
  }
  const uint16_t port = relay.process.port;
  // The task limit of kvrelay's systemd unit, enforced by the kernel where this machine
  // lets the benchmark make a control group.
  const long tasks_max = kv::p2p::test_support::unit_tasks_max(KV_KVRELAY_UNIT);
  kv::p2p::test_support::TaskLimit task_limit;
  const bool task_limited = tasks_max > 0 && task_limit.place(relay.pid, tasks_max);
  auto child = kv::bench::Child::start({"--echo", relay.url});
  auto id_line = child ? child->read_line() : std::nullopt;
  auto parsed = EndpointId::parse(id_line.value_or(""));
  if (!parsed) {
    state.SkipWithError("the echoing endpoint did not start");
    return;
  }
  const std::optional<EndpointId> echo_id = *parsed;
  Runtime rt;
  auto dialler = *Endpoint::builder().bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).bind(rt.io.get_executor());
  auto conn = asio::co_spawn(rt.io,
                             [](std::shared_ptr<Endpoint> ep,
                                EndpointAddr to) -> asio::awaitable<std::optional<Connection>> {
                               auto c = co_await ep->connect(to, kEchoAlpn);
                               if (!c) co_return std::nullopt;
                               co_return *c;
                             }(dialler, EndpointAddr{*echo_id, {relay.url}, {}}),
                             asio::use_future)
                  .get();
  if (!conn) {
    state.SkipWithError("couldn't dial through the relay");
    return;
  }
  // One probe: an echo of 64 bytes on a new stream, and a lookup of the echoing endpoint
  // on a new connection (a client just started) and on one kept open (as an endpoint
  // keeps its connection to a lookup server).
  LookupConn kept(relay.url, 5000ms);
  auto probe = [&](Worst& into) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string text(64, 'e');
    const bool echoed =
        asio::co_spawn(rt.io, kv::p2p::test_support::echo_text(*conn, text), asio::use_future).get() == text;
    auto t1 = std::chrono::steady_clock::now();
    LookupConn lookup(relay.url, 5000ms);
    auto found = lookup.resolve(*echo_id);
    auto t2 = std::chrono::steady_clock::now();
    auto found_again = kept.resolve(*echo_id);
    auto t3 = std::chrono::steady_clock::now();
    if (!echoed || !found.ok() || !found->has_value() || !found_again.ok() || !found_again->has_value()) {
      return into.fail();
    }
    into.add(std::chrono::duration<double, std::milli>(t1 - t0).count(),
             std::chrono::duration<double, std::milli>(t2 - t1).count(),
             std::chrono::duration<double, std::milli>(t3 - t2).count());
  };
  for (auto _ : state) {
    Worst before, during, after;
    for (int i = 0; i < 20; ++i) probe(before);
    std::fprintf(stderr, "relay_bench: flooding\n");
    const long threads_start = kv::bench::proc_status(relay.pid, "Threads");
    long threads_max = threads_start, rss_max = 0;
    size_t fds_max = 0;
    auto sample = [&] {
      threads_max = std::max(threads_max, kv::bench::proc_status(relay.pid, "Threads"));
      rss_max = std::max(rss_max, kv::bench::proc_status(relay.pid, "VmRSS"));
      fds_max = std::max(fds_max, kv::bench::open_files(relay.pid));
    };
    std::atomic<bool> flooding{true};
    std::thread prober([&] {
      while (flooding) probe(during);
    });
    // Each wave is opened by flooders of their own, so that no process of this benchmark
    // holds more than its open-file limit allows; they hold theirs until the end.
    std::vector<kv::bench::Child> flooders;
    long held = 0, failed_connects = 0;
    for (int wave = 0; wave < 2; ++wave) {
      for (int part = 0; part < kFloodersPerWave; ++part) {
        const int first = wave * kWave + part * (kWave / kFloodersPerWave);
        auto f = kv::bench::Child::start(
            {"--flood", std::to_string(port), std::to_string(first), std::to_string(kWave / kFloodersPerWave)});
        if (f) flooders.push_back(std::move(*f));
      }
      for (size_t i = flooders.size() - kFloodersPerWave; i < flooders.size(); ++i) {
        long ok = 0, failed = 0;
        std::sscanf(flooders[i].read_line().value_or("0 0").c_str(), "%ld %ld", &ok, &failed);
        held += ok;
        failed_connects += failed;
      }
      std::this_thread::sleep_for(500ms);  // the relay has taken them in
      sample();
      std::fprintf(stderr, "relay_bench: wave %d held, %d probes\n", wave + 1, during.probes);
    }
    flooding = false;
    prober.join();
    for (int i = 0; i < 20; ++i) probe(after);
    sample();
    flooders.clear();
    state.counters["threads_start"] = static_cast<double>(threads_start);
    state.counters["threads_max"] = static_cast<double>(threads_max);
    state.counters["rss_max_MiB"] = static_cast<double>(rss_max) / 1024.0;
    state.counters["open_files_max"] = static_cast<double>(fds_max);
    state.counters["failed_connects"] = static_cast<double>(failed_connects);
    state.counters["silent_connections"] = static_cast<double>(held);
    state.counters["task_limit"] = task_limited ? static_cast<double>(tasks_max) : 0;
    state.counters["task_limit_refusals"] = task_limited ? static_cast<double>(task_limit.refused()) : 0;
    state.counters["before_echo_max_ms"] = before.echo_ms;
    state.counters["before_lookup_max_ms"] = before.lookup_ms;
    state.counters["before_kept_lookup_max_ms"] = before.kept_lookup_ms;
    state.counters["during_echo_max_ms"] = during.echo_ms;
    state.counters["during_lookup_max_ms"] = during.lookup_ms;
    state.counters["during_kept_lookup_max_ms"] = during.kept_lookup_ms;
    state.counters["during_probes"] = during.probes;
    state.counters["during_echo_median_ms"] = Worst::percentile(during.echoes, 0.5);
    state.counters["during_lookup_median_ms"] = Worst::percentile(during.lookups, 0.5);
    state.counters["during_echo_p99_ms"] = Worst::percentile(during.echoes, 0.99);
    state.counters["during_lookup_p99_ms"] = Worst::percentile(during.lookups, 0.99);
    state.counters["during_echoes_over_100ms"] = Worst::over(during.echoes, 100);
    state.counters["during_lookups_over_100ms"] = Worst::over(during.lookups, 100);
    state.counters["after_echo_max_ms"] = after.echo_ms;
    state.counters["after_lookup_max_ms"] = after.lookup_ms;
    state.counters["after_kept_lookup_max_ms"] = after.kept_lookup_ms;
    state.counters["probe_failures"] = before.failures + during.failures + after.failures;
    state.SetIterationTime(0.001);
  }
  conn->close(0, "bye");
  dialler->close();
}
BENCHMARK(BM_RelayUnderSilentFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

// `relay_bench --flood PORT FIRST COUNT`: COUNT silent connections to the relay, the i-th
// from 127.0.0.(2 + i % 100) counting from FIRST, held until standard input ends. It says
// how many it holds and how many failed.
int flood_main(uint16_t port, int first, int count) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> held;
  int failed = 0;
  for (int i = first; i < first + count; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % kSources);
    const int fd = kv::p2p::test_support::tcp_connect(port, from.c_str());
    if (fd < 0) ++failed;
    else held.push_back(fd);
  }
  std::printf("%zu %d\n", held.size(), failed);
  std::fflush(stdout);
  while (kv::bench::parent_line()) {
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--echo") == 0) return echo_main(argv[2]);
  if (argc > 4 && std::strcmp(argv[1], "--flood") == 0) {
    return flood_main(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
