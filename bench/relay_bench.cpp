// kvrelay as its own process under a flood of silent connections: 10,000 raw TCP
// connections that never send a byte, then 10,000 more, from 100 loopback addresses.
// Figures: the relay's thread count (its pool stays as it is) and resident memory at the
// peaks, and the slowest lookup (a fresh TLS connection and a resolve) and relayed echo
// (a QUIC stream between two endpoints, one in a process of its own, through the relay
// only) before, during and after the flood.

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
#include "p2p/tests/relay_peer.h"

namespace {

using namespace kv::p2p;
using namespace std::chrono_literals;
constexpr const char* kEchoAlpn = "bench/echo/1";
constexpr int kWave = 10'000;
constexpr int kSources = 100;

asio::awaitable<void> echo_all(Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await bi->recv.read(buf);
      if (!n || *n == 0) break;
      if (!co_await bi->send.write_all(std::span<const uint8_t>(buf.data(), *n))) co_return;
    }
    (void)co_await bi->send.finish();
  }
}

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
                .alpn(kEchoAlpn, echo_all)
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
  double echo_ms = 0, lookup_ms = 0;
  int failures = 0, probes = 0;
  std::vector<double> echoes, lookups;
  void add(double echo, double lookup) {
    std::lock_guard lock(mu);
    echo_ms = std::max(echo_ms, echo);
    lookup_ms = std::max(lookup_ms, lookup);
    echoes.push_back(echo);
    lookups.push_back(lookup);
    ++probes;
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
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
  const uint16_t port = static_cast<uint16_t>(std::stoi(relay.url.substr(relay.url.rfind(':') + 1)));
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
  // on a new connection.
  auto probe = [&](Worst& into) {
    auto t0 = std::chrono::steady_clock::now();
    auto echoed = asio::co_spawn(
                      rt.io,
                      [](Connection c) -> asio::awaitable<bool> {
                        auto bi = co_await c.open_bi();
                        if (!bi) co_return false;
                        std::string text(64, 'e');
                        if (!co_await bi->send.write_all(text) || !co_await bi->send.finish()) co_return false;
                        std::vector<uint8_t> buf(128);
                        size_t got = 0;
                        for (;;) {
                          auto n = co_await bi->recv.read(buf);
                          if (!n) co_return false;
                          if (*n == 0) break;
                          got += *n;
                        }
                        co_return got == 64;
                      }(*conn),
                      asio::use_future)
                      .get();
    auto t1 = std::chrono::steady_clock::now();
    LookupConn lookup(relay.url, 5000ms);
    auto found = lookup.resolve(*echo_id);
    auto t2 = std::chrono::steady_clock::now();
    if (!echoed || !found.ok() || !found->has_value()) return into.fail();
    into.add(std::chrono::duration<double, std::milli>(t1 - t0).count(),
             std::chrono::duration<double, std::milli>(t2 - t1).count());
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
      size_t n = 0;
      for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(relay.pid) + "/fd")) ++n;
      fds_max = std::max(fds_max, n);
    };
    std::vector<int> held;
    std::atomic<bool> flooding{true};
    std::thread prober([&] {
      while (flooding) probe(during);
    });
    int failed_connects = 0;
    // Each wave as large as this process's open-file limit lets it hold both.
    ::getrlimit(RLIMIT_NOFILE, &files);
    const int wave_size = static_cast<int>(std::min<rlim_t>(kWave, (files.rlim_cur - 256) / 2));
    for (int wave = 0; wave < 2; ++wave) {
      std::vector<std::vector<int>> parts(4);
      std::vector<std::thread> openers;
      for (int t = 0; t < 4; ++t) {
        openers.emplace_back([&, t] {
          for (int i = t; i < wave_size; i += 4) {
            const std::string from = "127.0.0." + std::to_string(2 + i % kSources);
            parts[t].push_back(kv::p2p::test_support::tcp_connect(port, from.c_str()));
          }
        });
      }
      for (auto& t : openers) t.join();
      for (auto& p : parts) {
        for (int fd : p) {
          if (fd < 0) ++failed_connects;
          else held.push_back(fd);
        }
      }
      std::this_thread::sleep_for(500ms);  // the relay has taken them in
      sample();
      std::fprintf(stderr, "relay_bench: wave %d held, %d probes\n", wave + 1, during.probes);
    }
    flooding = false;
    prober.join();
    for (int i = 0; i < 20; ++i) probe(after);
    sample();
    for (int fd : held) ::close(fd);
    state.counters["threads_start"] = static_cast<double>(threads_start);
    state.counters["threads_max"] = static_cast<double>(threads_max);
    state.counters["rss_max_MiB"] = static_cast<double>(rss_max) / 1024.0;
    state.counters["open_files_max"] = static_cast<double>(fds_max);
    state.counters["failed_connects"] = failed_connects;
    state.counters["silent_connections"] = static_cast<double>(held.size());
    state.counters["before_echo_max_ms"] = before.echo_ms;
    state.counters["before_lookup_max_ms"] = before.lookup_ms;
    state.counters["during_echo_max_ms"] = during.echo_ms;
    state.counters["during_lookup_max_ms"] = during.lookup_ms;
    state.counters["during_probes"] = during.probes;
    state.counters["during_echo_median_ms"] = Worst::median(during.echoes);
    state.counters["during_lookup_median_ms"] = Worst::median(during.lookups);
    state.counters["during_echoes_over_100ms"] = Worst::over(during.echoes, 100);
    state.counters["during_lookups_over_100ms"] = Worst::over(during.lookups, 100);
    state.counters["after_echo_max_ms"] = after.echo_ms;
    state.counters["after_lookup_max_ms"] = after.lookup_ms;
    state.counters["probe_failures"] = before.failures + during.failures + after.failures;
    state.SetIterationTime(0.001);
  }
  conn->close(0, "bye");
  dialler->close();
}
BENCHMARK(BM_RelayUnderSilentFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--echo") == 0) return echo_main(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
