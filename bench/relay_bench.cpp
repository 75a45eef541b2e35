// kvrelay as its own process under a flood of silent connections: 10,000 raw TCP
// connections that never send a byte, then 10,000 more, from 100 loopback addresses,
// opened by flooding processes of their own. kvrelay runs under its systemd unit's task
// limit where the machine lets the benchmark make a control group; its open-file limit is
// what the machine allows (it keeps its connections just below it).
// Figures: the relay's thread count (its pool stays as it is) and resident memory at the
// peaks, and the slowest lookup (on a fresh TLS connection, and on one kept open) and relayed echo
// (a QUIC stream between two endpoints, one in a process of its own, through the relay
// only) before, during and after the flood, with the median and 99th percentile during it.
//
// Then kvrelay against hostile strangers, each a process of its own:
// - a relayed dial to an endpoint (a process of its own) that strangers flood through the
//   relay, against the same dial without the flood (target: within 2x);
// - a newcomer admitted and found through a lookup while identified strangers hold every
//   place, against the same into an empty relay;
// - kvrelay's memory with 1,000 connections that ask lookups and never read, against 1,000
//   connections that read (their TLS state) plus 1,000 times the bound of 256 KiB (target:
//   within it);
// - lookup latency on a kept connection while badly signed publishes stream in, against the
//   same run without them (target: within 2x);
// - relayed dials to an endpoint (a process of its own), of a peer it trusts (a paired
//   device) and of one it has never seen, while one address dials it with 1,000 keys it just
//   made, following its Retries as clients do, against the same dials without them (target:
//   within 2x).

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "bench/child.h"
#include "bench/kvrelay_process.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/key_flood.h"
#include "p2p/tests/relay_peer.h"

namespace {

using namespace kv::p2p;
using namespace std::chrono_literals;
constexpr const char* kEchoAlpn = "bench/echo/1";
constexpr int kWave = 10'000;
constexpr int kSources = 100;
constexpr int kFloodersPerWave = 2;

// Raises this process's open-file limit as far as it may go; what it starts inherits it.
void raise_file_limit() {
  rlimit files{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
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

using kv::p2p::test_support::id_bytes;
using kv::p2p::test_support::RelayPeer;
using relay_proto::FrameType;

// The i-th of `sources` loopback addresses from 127.0.0.FIRST on.
std::string address(int first, int sources, int i) { return "127.0.0." + std::to_string(first + i % sources); }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Until the parent closes standard input.
void wait_for_parent() {
  while (kv::bench::parent_line()) {
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A lookup of `id` on a new TLS connection from `from`, as a client just started asks:
// whether it was found.
bool fresh_lookup(uint16_t port, const std::string& from, const EndpointId& id) {
  auto p = RelayPeer::over(kv::p2p::test_support::tcp_connect(port, from.c_str()), 5s);
  if (!p || !p->next() || !p->send(FrameType::Resolve, id_bytes(id))) return false;
  auto answer = p->next();
  return answer && answer->type == FrameType::Found;
}

// `relay_bench --echo URL [ID]`: an echoing endpoint homed on the relay, publishing to it,
// trusting the peer ID as a paired device, until standard input ends. It says its id once
// the relay has admitted it.
int echo_main(const std::string& url, std::optional<EndpointId> trusted) {
  Runtime rt;
  auto ep = Endpoint::builder()
                .alpn(kEchoAlpn, kv::p2p::test_support::echo)
                .trusted([trusted](const EndpointId& id) { return trusted && id == *trusted; })
                .relay_map({{url, std::nullopt}})
                .lookup({url})
                .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                .bind(rt.io.get_executor());
  if (!ep || !(*ep)->core()->relay_client(url, std::nullopt, false)->wait_ready(10s).ok()) return 1;
  std::printf("%s\n", (*ep)->id().to_hex().c_str());
  std::fflush(stdout);
  wait_for_parent();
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
  raise_file_limit();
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
  std::atomic<int> fresh_source{0};
  auto probe = [&](Worst& into) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string text(64, 'e');
    const bool echoed =
        asio::co_spawn(rt.io, kv::p2p::test_support::echo_text(*conn, text), asio::use_future).get() == text;
    auto t1 = std::chrono::steady_clock::now();
    // From addresses of their own, as clients on many computers: not the flood's, and none
    // that spends its handshakes faster than an address may.
    const bool found = fresh_lookup(port, address(150, 100, fresh_source++), *echo_id);
    auto t2 = std::chrono::steady_clock::now();
    auto found_again = kept.resolve(*echo_id);
    auto t3 = std::chrono::steady_clock::now();
    if (!echoed || !found || !found_again.ok() || !found_again->has_value()) {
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

// `relay_bench --flood PORT FIRST COUNT`: COUNT silent connections to the relay, the i-th
// from 127.0.0.(2 + i % 100) counting from FIRST, held until standard input ends. It says
// how many it holds and how many failed.
int flood_main(uint16_t port, int first, int count) {
  raise_file_limit();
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

// `relay_bench --stranger flood PORT ADDRESS ID READS`: connected from ADDRESS and admitted
// with a key it just made, it sends 1,200-byte datagrams of no connection to ID as fast as
// the relay takes them, reading what comes back (READS 1) or never (0), until standard
// input ends. Says "ready" once admitted.
int flood_endpoint_main(uint16_t port, const std::string& from, const EndpointId& to, bool reads) {
  auto p = RelayPeer::over(kv::p2p::test_support::tcp_connect(port, from.c_str()), 2s);
  if (!p || !p->hello(SecretKey::generate())) return 1;
  say("ready");
  std::atomic<bool> on{true};
  std::thread watch([&] {
    wait_for_parent();
    on = false;
  });
  std::thread reader;
  if (reads) reader = std::thread([&] {
    while (on && p->next()) {
    }
  });
  // Short-header packets with random connection ids, of no connection the target has.
  std::mt19937 rng{std::random_device{}()};
  std::string batch;
  while (batch.size() < 64 * 1024) {
    std::string packet(1200, '\0');
    for (auto& ch : packet) ch = static_cast<char>(rng());
    packet[0] = static_cast<char>(0x40 | (packet[0] & 0x3f));
    batch += relay_proto::encode(FrameType::Send, id_bytes(to) + packet);
  }
  while (on && p->write_raw(batch)) {
  }
  watch.join();
  ::shutdown(p->fd(), SHUT_RDWR);
  if (reader.joinable()) reader.join();
  return 0;
}

// `relay_bench --stranger hold PORT FIRST SOURCES COUNT MIXED`: COUNT connections from
// SOURCES addresses from 127.0.0.FIRST on, each of which says who it is: every other one
// an endpoint with a key just made (MIXED 1), the rest with one lookup request whose answer
// it reads. Held until standard input ends; says how many it holds.
int hold_main(uint16_t port, int first, int sources, int count, bool mixed) {
  raise_file_limit();
  std::vector<RelayPeer> held;
  for (int i = 0; i < count; ++i) {
    auto p = RelayPeer::over(kv::p2p::test_support::tcp_connect(port, address(first, sources, i).c_str()), 10s);
    if (!p) continue;
    if (mixed && i % 2) {
      if (!p->hello(SecretKey::generate())) continue;
    } else if (!p->next() || !p->send(FrameType::Resolve, std::string(32, 'h')) || !p->next()) {
      continue;
    }
    held.push_back(std::move(*p));
  }
  say(std::to_string(held.size()));
  wait_for_parent();
  return 0;
}

// `relay_bench --stranger mute PORT FIRST SOURCES COUNT ID READS`: COUNT connections as
// for hold, each sending 64 KiB of lookups of ID: it never reads an answer (READS 0), or
// reads them all (1). Held until standard input ends; says how many it holds.
int mute_main(uint16_t port, int first, int sources, int count, const EndpointId& id, bool reads) {
  raise_file_limit();
  std::string asks;
  while (asks.size() < 64 * 1024) asks += relay_proto::encode(FrameType::Resolve, id_bytes(id));
  const size_t answers = asks.size() / 37;
  std::vector<RelayPeer> held;
  for (int i = 0; i < count; ++i) {
    auto p = RelayPeer::over(kv::p2p::test_support::tcp_connect(port, address(first, sources, i).c_str()), 10s);
    if (!p || !p->next() || !p->write_raw(asks)) continue;
    size_t read = 0;
    while (reads && read < answers && p->next()) ++read;
    if (read < (reads ? answers : 0)) continue;
    held.push_back(std::move(*p));
  }
  say(std::to_string(held.size()));
  wait_for_parent();
  return 0;
}

// `relay_bench --stranger forge PORT ADDRESS`: connection after connection from ADDRESS,
// each streaming records signed by a key not theirs as fast as the relay takes them and
// reading its answers meanwhile, until the parent sends a line; then says how many records
// it sent, and ends with standard input.
int forge_main(uint16_t port, const std::string& from) {
  auto forged = LookupRecord::make(SecretKey::generate(), 1, kv::system_clock().unix_seconds() + 600, "", {});
  forged.id = SecretKey::generate().public_key();
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += relay_proto::encode(FrameType::Publish, forged.encode());
  std::atomic<bool> on{true};
  std::atomic<long> sent{0};
  std::thread attack([&] {
    while (on) {
      auto p = RelayPeer::over(kv::p2p::test_support::tcp_connect(port, from.c_str()), 2s);
      if (!p || !p->next()) continue;
      std::jthread reader([&] {
        while (p->next()) {
        }
      });
      while (on && p->write_raw(stream)) sent += 100;
      ::shutdown(p->fd(), SHUT_RDWR);
    }
  });
  kv::bench::parent_line();
  on = false;
  attack.join();
  say(std::to_string(sent.load()));
  wait_for_parent();
  return 0;
}

// `relay_bench --stranger keys URL PORT ADDRESS ID COUNT`: COUNT relay connections from
// ADDRESS, each with a key just made, each dialling ID again and again with a real client
// Initial and following its Retries, as a client whose handshake gets no further. Says how
// many it holds once each has been answered with a Retry (or after 30 s); until standard
// input ends.
int keys_main(const std::string& url, uint16_t port, const std::string& from, const EndpointId& to, size_t count) {
  Runtime rt;
  const auto initials = kv::p2p::test_support::real_initials(count, url, kEchoAlpn, rt.io.get_executor());
  if (initials.size() != count) return 1;
  kv::p2p::test_support::KeyFlood flood(port, from, to, initials, 500ms);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       flood.retried() < count && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  say(std::to_string(flood.admitted()));
  wait_for_parent();
  flood.stop();
  return 0;
}

int stranger_main(int argc, char** argv) {
  const std::string kind = argv[2];
  auto num = [&](int i) { return std::atoi(argv[i]); };
  if (kind == "flood" && argc > 6) {
    auto id = EndpointId::parse(argv[5]);
    return id ? flood_endpoint_main(uint16_t(num(3)), argv[4], *id, num(6) != 0) : 2;
  }
  if (kind == "hold" && argc > 7) return hold_main(uint16_t(num(3)), num(4), num(5), num(6), num(7) != 0);
  if (kind == "mute" && argc > 8) {
    auto id = EndpointId::parse(argv[7]);
    return id ? mute_main(uint16_t(num(3)), num(4), num(5), num(6), *id, num(8) != 0) : 2;
  }
  if (kind == "forge" && argc > 4) return forge_main(uint16_t(num(3)), argv[4]);
  if (kind == "keys" && argc > 7) {
    auto id = EndpointId::parse(argv[6]);
    return id ? keys_main(argv[3], uint16_t(num(4)), argv[5], *id, size_t(num(7))) : 2;
  }
  return 2;
}

double median(std::vector<double> v) { return Worst::percentile(std::move(v), 0.5); }

// Starts strangers of one kind, each a process of its own, and waits for each one's first line.
struct Strangers {
  std::vector<kv::bench::Child> children;
  long said = 0;  // the sum of what they said, where it is a number
  bool start(const std::vector<std::vector<std::string>>& args) {
    for (auto a : args) {
      a.insert(a.begin(), "--stranger");
      auto c = kv::bench::Child::start(a);
      if (!c) return false;
      children.push_back(std::move(*c));
    }
    for (auto& c : children) {
      auto line = c.read_line();
      if (!line) return false;
      said += std::atol(line->c_str());
    }
    return true;
  }
};

std::optional<EndpointId> start_echo(std::optional<kv::bench::Child>& child, const std::string& url) {
  child = kv::bench::Child::start({"--echo", url});
  auto line = child ? child->read_line() : std::nullopt;
  auto id = EndpointId::parse(line.value_or(""));
  if (!id) return std::nullopt;
  return *id;
}

// A dial through the relay only, the handshake and one echo: its milliseconds, or -1.
double dial(Runtime& rt, Endpoint& from, const EndpointId& to, const std::string& url) {
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = asio::co_spawn(rt.io,
                             [](Endpoint& ep, EndpointAddr addr) -> asio::awaitable<std::optional<Connection>> {
                               auto c = co_await ep.connect(addr, kEchoAlpn);
                               if (!c) co_return std::nullopt;
                               co_return *c;
                             }(from, EndpointAddr{to, {url}, {}}),
                             asio::use_future)
                  .get();
  if (!conn) return -1;
  const bool echoed =
      asio::co_spawn(rt.io, kv::p2p::test_support::echo_text(*conn, "dial"), asio::use_future).get() == "dial";
  const double ms = ms_since(t0);
  conn->close(0, "bye");
  return echoed ? ms : -1;
}

void BM_DialThroughAStrangersFlood(benchmark::State& state) {
  kv::bench::Kvrelay relay;
  std::optional<kv::bench::Child> echo, other_echo;
  if (!relay.start("relay-bench-dial", {})) return state.SkipWithError("couldn't start kvrelay");
  auto target = start_echo(echo, relay.url);
  // Another endpoint on the same relay, flooded instead of the target: what a relay busy
  // with a flood costs a dial that the flood isn't aimed at.
  auto other = start_echo(other_echo, relay.url);
  if (!target || !other) return state.SkipWithError("the echoing endpoints did not start");
  Runtime rt;
  TransportConfig transport;
  transport.handshake_timeout = 10s;
  auto dialler = *Endpoint::builder()
                      .transport(transport)
                      .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                      .bind(rt.io.get_executor());
  int failed = 0;
  auto dials = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      const double one = dial(rt, *dialler, *target, relay.url);
      if (one < 0) ++failed;
      else ms.push_back(one);
    }
    return ms;
  };
  // Dials while four strangers on an address of their own, two of which read what comes
  // back to them, flood `at`.
  long dropped = 0;
  auto flooded_dials = [&](const EndpointId& at) {
    Strangers strangers;
    std::vector<std::vector<std::string>> args;
    const auto port = std::to_string(relay.process.port);
    for (int i = 0; i < 4; ++i) args.push_back({"flood", port, "127.0.0.3", at.to_hex(), std::to_string(i % 2)});
    if (!strangers.start(args)) return std::vector<double>{};
    std::this_thread::sleep_for(1s);  // what waits for it is full
    const long before = relay.process.counters()["dropped"];
    auto ms = dials();
    dropped = relay.process.counters()["dropped"] - before;
    return ms;
  };
  for (auto _ : state) {
    const auto quiet = dials();
    const auto elsewhere = flooded_dials(*other);
    const auto flooded = flooded_dials(*target);
    if (quiet.empty() || elsewhere.empty() || flooded.empty()) return state.SkipWithError("no dial got through");
    state.counters["dial_ms"] = median(quiet);
    state.counters["dial_max_ms"] = *std::max_element(quiet.begin(), quiet.end());
    state.counters["other_flooded_dial_ms"] = median(elsewhere);
    state.counters["flooded_dial_ms"] = median(flooded);
    state.counters["flooded_dial_max_ms"] = *std::max_element(flooded.begin(), flooded.end());
    state.counters["ratio"] = median(flooded) / median(quiet);
    state.counters["other_ratio"] = median(elsewhere) / median(quiet);
    state.counters["dial_failures"] = failed;
    state.counters["dropped_during"] = static_cast<double>(dropped);
    state.SetIterationTime(0.001);
  }
  dialler->close();
}
BENCHMARK(BM_DialThroughAStrangersFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Relayed dials to an endpoint while one address dials it with 1,000 keys it just made
// (the relay lets them all in as fast as they come), against the same dials without them:
// of a peer the endpoint trusts, as a paired device, and of one it has never seen, each
// from an address of its own. Twenty of each, the median timed.
void BM_DialBesideFreshKeysFromOneAddress(benchmark::State& state) {
  constexpr int kKeys = 1000;
  raise_file_limit();
  kv::bench::Kvrelay relay;
  if (!relay.start("relay-bench-keys", {"--handshake-burst", std::to_string(kKeys), "--handshake-interval", "1"})) {
    return state.SkipWithError("couldn't start kvrelay");
  }
  const auto device_key = SecretKey::generate();
  std::optional<kv::bench::Child> echo;
  echo = kv::bench::Child::start({"--echo", relay.url, device_key.public_key().to_hex()});
  auto target = EndpointId::parse(echo ? echo->read_line().value_or("") : "");
  if (!target) return state.SkipWithError("the echoing endpoint did not start");
  Runtime rt;
  TransportConfig transport;
  transport.handshake_timeout = 10s;
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  auto stranger = *Endpoint::builder().transport(transport).bind_addr(lo).bind(rt.io.get_executor());
  auto device =
      *Endpoint::builder().secret_key(device_key).transport(transport).bind_addr(lo).bind(rt.io.get_executor());
  int failed = 0;
  auto dials = [&](Endpoint& from) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      const double one = dial(rt, from, *target, relay.url);
      if (one < 0) ++failed;
      else ms.push_back(one);
    }
    return ms;
  };
  for (auto _ : state) {
    const auto quiet = dials(*stranger);
    const auto device_quiet = dials(*device);
    Strangers keys;
    const auto port = std::to_string(relay.process.port);
    if (!keys.start({{"keys", relay.url, port, "127.0.0.2", target->to_hex(), std::to_string(kKeys)}})) {
      return state.SkipWithError("the strangers did not start");
    }
    const auto flooded = dials(*stranger);
    const auto device_flooded = dials(*device);
    if (quiet.empty() || flooded.empty() || device_quiet.empty() || device_flooded.empty()) {
      return state.SkipWithError("no dial got through");
    }
    state.counters["keys"] = static_cast<double>(keys.said);
    state.counters["dial_ms"] = median(quiet);
    state.counters["beside_keys_dial_ms"] = median(flooded);
    state.counters["beside_keys_dial_max_ms"] = *std::max_element(flooded.begin(), flooded.end());
    state.counters["ratio"] = median(flooded) / median(quiet);
    state.counters["device_dial_ms"] = median(device_quiet);
    state.counters["device_beside_keys_dial_ms"] = median(device_flooded);
    state.counters["device_ratio"] = median(device_flooded) / median(device_quiet);
    state.counters["dial_failures"] = failed;
    state.SetIterationTime(0.001);
  }
  stranger->close();
  device->close();
}
BENCHMARK(BM_DialBesideFreshKeysFromOneAddress)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The same flood towards a receiver that only reads (no QUIC behind it): how long a
// datagram from another sender takes through the relay, which is the relay's own part of
// a dial through the flood.
void BM_DatagramThroughAStrangersFlood(benchmark::State& state) {
  kv::bench::Kvrelay relay;
  if (!relay.start("relay-bench-datagram", {})) return state.SkipWithError("couldn't start kvrelay");
  const auto receiver_key = SecretKey::generate(), sender_key = SecretKey::generate();
  auto receiver = RelayPeer::connect(relay.url, 10s), sender = RelayPeer::connect(relay.url, 10s);
  if (!receiver || !sender || !receiver->hello(receiver_key) || !sender->hello(sender_key)) {
    return state.SkipWithError("couldn't connect");
  }
  const std::string from_sender = id_bytes(sender_key.public_key());
  // The receiver reads as fast as it can, timing the sender's datagrams, each stamped with
  // when it was sent.
  std::mutex mu;
  std::vector<double>* into = nullptr;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      auto f = receiver->next();
      if (!f) continue;
      if (f->payload.compare(0, 32, from_sender) != 0 || f->payload.size() < 40) continue;
      int64_t sent = 0;
      std::memcpy(&sent, f->payload.data() + 32, 8);
      const double ms = double(std::chrono::steady_clock::now().time_since_epoch().count() - sent) / 1e6;
      std::lock_guard lock(mu);
      if (into) into->push_back(ms);
    }
  });
  auto send = [&](std::vector<double>& v) {
    {
      std::lock_guard lock(mu);
      into = &v;
    }
    for (int i = 0; i < 200; ++i) {
      std::string datagram(1200, 'd');
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(datagram.data(), &now, 8);
      if (!sender->send_to(receiver_key.public_key(), datagram)) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(mu);
    into = nullptr;
  };
  for (auto _ : state) {
    std::vector<double> quiet, flooded;
    send(quiet);
    Strangers strangers;
    std::vector<std::vector<std::string>> args;
    // From an address of their own: the sender's share of what waits for the receiver is
    // its source's.
    for (int i = 0; i < 4; ++i) {
      args.push_back({"flood", std::to_string(relay.process.port), "127.0.0.3", receiver_key.public_key().to_hex(),
                      std::to_string(i % 2)});
    }
    if (!strangers.start(args)) return state.SkipWithError("the strangers did not start");
    std::this_thread::sleep_for(1s);
    const long dropped_before = relay.process.counters()["dropped"];
    send(flooded);
    const long dropped = relay.process.counters()["dropped"] - dropped_before;
    strangers.children.clear();
    state.counters["datagram_p50_ms"] = median(quiet);
    state.counters["datagram_p99_ms"] = Worst::percentile(quiet, 0.99);
    state.counters["flooded_datagram_p50_ms"] = median(flooded);
    state.counters["flooded_datagram_p99_ms"] = Worst::percentile(flooded, 0.99);
    state.counters["sent"] = 200;
    state.counters["received_quiet"] = static_cast<double>(quiet.size());
    state.counters["received_flooded"] = static_cast<double>(flooded.size());
    state.counters["dropped_during"] = static_cast<double>(dropped);
    state.SetIterationTime(0.001);
  }
  reading = false;
  ::shutdown(receiver->fd(), SHUT_RDWR);
  reader.join();
}
BENCHMARK(BM_DatagramThroughAStrangersFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_NewcomerAmongIdentifiedStrangers(benchmark::State& state) {
  raise_file_limit();
  constexpr int kPlaces = 1000;
  kv::bench::Kvrelay relay;
  if (!relay.start("relay-bench-newcomer", {"--max-connections", std::to_string(kPlaces)})) {
    return state.SkipWithError("couldn't start kvrelay");
  }
  // An endpoint of its own process comes in, publishes, and is found: milliseconds, or -1.
  auto newcomer = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<kv::bench::Child> child;
    auto id = start_echo(child, relay.url);
    if (!id) return -1.0;
    LookupConn lookup(relay.url, 5000ms);
    for (auto until = t0 + 20s; std::chrono::steady_clock::now() < until;) {
      auto found = lookup.resolve(*id);
      if (found.ok() && found->has_value()) return ms_since(t0);
      std::this_thread::sleep_for(5ms);
    }
    return -1.0;
  };
  for (auto _ : state) {
    const double empty_ms = newcomer();
    // Four strangers, each from five addresses, hold every place: endpoints with keys they
    // just made and lookup clients.
    Strangers strangers;
    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < 4; ++i) {
      args.push_back({"hold", std::to_string(relay.process.port), std::to_string(10 + 5 * i), "5",
                      std::to_string(kPlaces / 4), "1"});
    }
    if (!strangers.start(args)) return state.SkipWithError("the strangers did not start");
    const long held = relay.process.counters()["connections"];
    const double crowded_ms = newcomer();
    state.counters["newcomer_ms"] = empty_ms;
    state.counters["crowded_newcomer_ms"] = crowded_ms;
    state.counters["ratio"] = crowded_ms > 0 && empty_ms > 0 ? crowded_ms / empty_ms : -1;
    state.counters["strangers_held"] = static_cast<double>(strangers.said);
    state.counters["connections_when_full"] = static_cast<double>(held);
    state.counters["places"] = kPlaces;
    state.SetIterationTime(0.001);
  }
}
BENCHMARK(BM_NewcomerAmongIdentifiedStrangers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_ConnectionsThatNeverRead(benchmark::State& state) {
  raise_file_limit();
  constexpr int kConnections = 1000, kPerChild = 250, kSourcesPerChild = 5;
  kv::bench::Kvrelay relay;
  if (!relay.start("relay-bench-mute", {})) return state.SkipWithError("couldn't start kvrelay");
  // A record as large as records get.
  const auto key = SecretKey::generate();
  std::vector<SocketAddr> direct;
  for (int i = 0; i < 16; ++i) direct.emplace_back(asio::ip::make_address("2001:db8::" + std::to_string(i + 1)), 4433);
  const auto record = LookupRecord::make(key, 1, kv::system_clock().unix_seconds() + 3600,
                                         "https://relay.example.org/" + std::string(400, 'r'), direct)
                          .encode();
  if (!LookupConn(relay.url, 5000ms).publish(record)) return state.SkipWithError("couldn't publish");
  auto settle = [&] {
    // Until the relay has taken all it will.
    long frames = -1;
    for (int still = 0; still < 5;) {
      std::this_thread::sleep_for(200ms);
      const long now = relay.process.counters()["frames"];
      still = now == frames ? still + 1 : 0;
      frames = now;
    }
  };
  auto args = [&](const std::string& kind, int first_source, std::vector<std::string> more) {
    std::vector<std::vector<std::string>> all;
    for (int i = 0; i < kConnections / kPerChild; ++i) {
      std::vector<std::string> a = {kind, std::to_string(relay.process.port),
                                    std::to_string(first_source + kSourcesPerChild * i),
                                    std::to_string(kSourcesPerChild), std::to_string(kPerChild)};
      a.insert(a.end(), more.begin(), more.end());
      all.push_back(a);
    }
    return all;
  };
  for (auto _ : state) {
    const long start_kib = kv::bench::proc_status(relay.pid, "VmRSS");
    long tls_kib = 0, mute_kib = 0, mute_peak_kib = 0, tls_held = 0, mute_held = 0;
    {
      // The TLS state: as many connections asking the same, each of which read the answers.
      Strangers readers;
      if (!readers.start(args("mute", 10, {key.public_key().to_hex(), "1"}))) {
        return state.SkipWithError("the strangers did not start");
      }
      settle();
      tls_kib = kv::bench::proc_status(relay.pid, "VmRSS");
      tls_held = readers.said;
    }
    {
      Strangers mute;
      if (!mute.start(args("mute", 40, {key.public_key().to_hex(), "0"}))) {
        return state.SkipWithError("the strangers did not start");
      }
      settle();
      mute_kib = kv::bench::proc_status(relay.pid, "VmRSS");
      mute_peak_kib = kv::bench::proc_status(relay.pid, "VmHWM");
      mute_held = mute.said;
    }
    const double tls_state_kib = double(tls_kib - start_kib) / double(std::max<long>(tls_held, 1));
    const double target_kib = double(start_kib) + double(mute_held) * (256 + tls_state_kib);
    state.counters["start_MiB"] = double(start_kib) / 1024;
    state.counters["tls_state_KiB_each"] = tls_state_kib;
    state.counters["reading_MiB"] = double(tls_kib) / 1024;
    state.counters["never_read_MiB"] = double(mute_kib) / 1024;
    state.counters["never_read_peak_MiB"] = double(mute_peak_kib) / 1024;
    state.counters["target_MiB"] = target_kib / 1024;
    state.counters["ratio"] = double(mute_peak_kib) / target_kib;
    state.counters["connections"] = static_cast<double>(mute_held);
    state.SetIterationTime(0.001);
  }
}
BENCHMARK(BM_ConnectionsThatNeverRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_LookupWhileBadlySignedPublishesStream(benchmark::State& state) {
  kv::bench::Kvrelay relay;
  if (!relay.start("relay-bench-forge", {})) return state.SkipWithError("couldn't start kvrelay");
  const auto key = SecretKey::generate();
  const auto record = LookupRecord::make(key, 1, kv::system_clock().unix_seconds() + 3600, relay.url, {}).encode();
  LookupConn kept(relay.url, 5000ms);
  if (!kept.publish(record)) return state.SkipWithError("couldn't publish");
  // Lookups on the kept connection, and on a new TLS connection each, from addresses of
  // their own (as many computers would ask).
  int fresh_source = 0;
  auto lookups = [&](std::vector<double>& kept_ms, std::vector<double>& fresh_ms) {
    for (int i = 0; i < 3000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto found = kept.resolve(key.public_key());
      if (!found.ok() || !found->has_value()) return false;
      kept_ms.push_back(ms_since(t0));
      if (i % 10) continue;
      const auto t1 = std::chrono::steady_clock::now();
      if (!fresh_lookup(relay.process.port, address(100, 100, fresh_source++), key.public_key())) return false;
      fresh_ms.push_back(ms_since(t1));
    }
    return true;
  };
  for (auto _ : state) {
    std::vector<double> quiet, attacked, fresh_quiet, fresh_attacked;
    if (!lookups(quiet, fresh_quiet)) return state.SkipWithError("a lookup failed");
    const long checks_before = relay.process.counters()["signature_checks"];
    // Three strangers, each from an address of its own, as fast as they can.
    Strangers forgers;
    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < 3; ++i)
      args.push_back({"forge", std::to_string(relay.process.port), "127.0.0." + std::to_string(50 + i)});
    for (auto& a : args) {
      a.insert(a.begin(), "--stranger");
      auto c = kv::bench::Child::start(a);
      if (!c) return state.SkipWithError("the strangers did not start");
      forgers.children.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(500ms);
    if (!lookups(attacked, fresh_attacked)) return state.SkipWithError("a lookup failed");
    long forged = 0;
    for (auto& c : forgers.children) {
      c.write_line("report");
      forged += std::atol(c.read_line().value_or("0").c_str());
    }
    auto counters = relay.process.counters();
    forgers.children.clear();
    state.counters["kept_p50_ms"] = median(quiet);
    state.counters["kept_p99_ms"] = Worst::percentile(quiet, 0.99);
    state.counters["kept_attacked_p50_ms"] = median(attacked);
    state.counters["kept_attacked_p99_ms"] = Worst::percentile(attacked, 0.99);
    state.counters["kept_ratio_p50"] = median(attacked) / median(quiet);
    state.counters["fresh_p50_ms"] = median(fresh_quiet);
    state.counters["fresh_p99_ms"] = Worst::percentile(fresh_quiet, 0.99);
    state.counters["fresh_attacked_p50_ms"] = median(fresh_attacked);
    state.counters["fresh_attacked_p99_ms"] = Worst::percentile(fresh_attacked, 0.99);
    state.counters["fresh_ratio_p50"] = median(fresh_attacked) / median(fresh_quiet);
    state.counters["fresh_ratio_p99"] = Worst::percentile(fresh_attacked, 0.99) / Worst::percentile(fresh_quiet, 0.99);
    state.counters["forged_sent"] = static_cast<double>(forged);
    state.counters["signature_checks"] = static_cast<double>(counters["signature_checks"] - checks_before);
    state.counters["handshakes"] = static_cast<double>(counters["handshakes"]);
    state.SetIterationTime(0.001);
  }
}
BENCHMARK(BM_LookupWhileBadlySignedPublishesStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--echo") == 0) {
    std::optional<EndpointId> trusted;
    if (argc > 3) {
      auto id = EndpointId::parse(argv[3]);
      if (!id) return 2;
      trusted = *id;
    }
    return echo_main(argv[2], trusted);
  }
  if (argc > 4 && std::strcmp(argv[1], "--flood") == 0) {
    return flood_main(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc > 2 && std::strcmp(argv[1], "--stranger") == 0) return stranger_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
