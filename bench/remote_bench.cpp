// This computer's file server read by its client over loopback, measured in the same
// run against baselines, with the server in a process of its own as a paired computer's
// would be (the `one_process_diagnostic` shapes run it beside the client): a 1 GiB file
// read with the client's pipelined sized reads against the same file sent over one plain
// TCP connection between two processes, each timed from its first byte to its last
// ("ratio": file server rate / TCP rate, target at least 0.5), with the serving process's
// processor time for each GiB either sent and the client's for each GiB it read; 8 different 128 MiB files read at once on one
// connection against one of them read alone ("ratio": aggregate rate / single rate,
// target at least 1); and pairing by an invite up to the answer of the first listing
// (target under 50 ms), with the bare QUIC handshake beside it for reference.

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bench/child.h"
#include "bench/run_within.h"
#include "remote/src/client/client.h"
#include "remote/src/server/file_server.h"
#include "remote/src/server/server.h"

namespace {

namespace fsys = std::filesystem;
using namespace kv;
using namespace kv::remote;
using tcp = asio::ip::tcp;

constexpr uint64_t kBigFile = 1ull << 30;
constexpr uint64_t kSmallFile = 128ull << 20;
constexpr int kConcurrent = 8;
constexpr const char* kDrive = "Bench";
constexpr std::chrono::seconds kStallLimit{120};

fsys::path g_dir;  // drive/, server/, client/

std::string small_name(int i) { return "part-" + std::to_string(i) + ".bin"; }

void make_file(const fsys::path& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (uint64_t written = 0; written < size; written += block.size() * 8) {
    for (auto& v : block) v = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

// Reads a file once so that every contender starts from the page cache.
void warm(const fsys::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// This process's processor time so far, in seconds.
double own_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_of(auto&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- the TCP baseline: the client names a file by one byte, the server sends it whole ----

asio::awaitable<void> tcp_send_file(std::shared_ptr<tcp::socket> sock) {
  asio::error_code ec;
  uint8_t which = 0;
  co_await asio::async_read(*sock, asio::buffer(&which, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto path = g_dir / "drive" / (which == 0xff ? std::string("big.bin") : small_name(which));
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) co_return;
  // The same buffer size as the file server's bodies.
  std::vector<uint8_t> buf(server::kBodyBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    co_await asio::async_write(*sock, asio::buffer(buf.data(), static_cast<size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  ::close(fd);
  sock->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tcp_accept(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(ex, tcp_send_file(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
  }
}

// What a fetch got, and the time from its first byte to its last.
struct Fetched {
  uint64_t bytes = 0;
  double seconds = 0;
};

// Counts the bytes of a fetch and when the first and the last of them came.
struct Arrivals {
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point first, last;
  void add(size_t n) {
    if (n == 0) return;
    last = std::chrono::steady_clock::now();
    if (bytes == 0) first = last;
    bytes += n;
  }
  Fetched fetched() const { return Fetched{bytes, std::chrono::duration<double>(last - first).count()}; }
};

asio::awaitable<Fetched> tcp_fetch(tcp::endpoint to, uint8_t which) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(to, asio::use_awaitable);
  co_await asio::async_write(sock, asio::buffer(&which, 1), asio::use_awaitable);
  std::vector<uint8_t> buf(server::kBodyBuffer);
  Arrivals got;
  asio::error_code ec;
  for (;;) {
    size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got.add(n);
    if (ec) break;
  }
  co_return got.fetched();
}

[[noreturn]] void stalled() { bench::stop_stalled("remote_bench: a transfer", kStallLimit, g_dir); }

p2p::SocketAddr loopback() { return p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }

// A runtime of two threads, like the program's.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Runs `a` on the runtime and waits for it (its result need not be default-constructible).
  // A transfer that makes no end within the limit stops the whole run: a stall is a
  // finding, not a figure.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto result = bench::run_within(io, std::move(a), kStallLimit);
    if (!result) stalled();
    return std::move(*result);
  }
  // Runs all of them at once and waits for each as `run` waits for one.
  template <class T>
  std::vector<T> run_all(std::vector<asio::awaitable<T>> all) {
    auto results = bench::all_within(io, std::move(all), kStallLimit);
    if (!results) stalled();
    return std::move(*results);
  }
};

// ---- the servers: a file server on the drive folder and the TCP baseline ----

struct Servers {
  Runtime rt;
  std::shared_ptr<LocalServer> server;
  tcp::acceptor acceptor{rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string failure;

  Servers() {
    RootsProvider roots = [] { return std::vector<DriveRoot>{DriveRoot{kDrive, g_dir / "drive", {}, 0, 0}}; };
    ServerOptions options;
    options.bind_addr = loopback();
    auto started = rt.run(LocalServer::start(g_dir / "server", "Bench Server", roots, options));
    if (!started) {
      failure = "server: " + started.error().to_string();
      return;
    }
    server = *started;
    asio::co_spawn(rt.io, tcp_accept(acceptor), asio::detached);
  }
  ~Servers() {
    if (server) {
      rt.run([](std::shared_ptr<LocalServer> s) -> asio::awaitable<bool> {
        co_await s->shutdown();
        co_return true;
      }(server));
    }
    asio::post(rt.io, [this] { acceptor.close(); });
    rt.stop();
  }
};

// `remote_bench --serve DIR`: the servers in a process of their own. It says the TCP
// port, or "failed: WHY", then answers each "invite" line with a fresh invite and each
// "cpu" line with the processor time it has taken so far (ns), until standard input ends.
int serve_main(const char* dir) {
  g_dir = dir;
  Servers servers;
  if (!servers.failure.empty()) {
    std::printf("failed: %s\n", servers.failure.c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(servers.acceptor.local_endpoint().port()));
  std::fflush(stdout);
  while (auto line = bench::parent_line()) {
    if (*line == "invite") std::printf("%s\n", servers.server->invite().to_string().c_str());
    if (*line == "cpu") {
      timespec ts{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
    }
    std::fflush(stdout);
  }
  return 0;
}

// Where the servers run: in a process of their own, as a paired computer's would (the
// figures), or beside the client on the same runtime (a diagnostic).
enum class Procs { Two, One };

// ---- the rig: the servers and a client endpoint on a runtime of its own ----

struct Rig {
  std::unique_ptr<Servers> local;     // one process
  std::optional<bench::Child> child;  // two processes
  Runtime rt;
  std::shared_ptr<p2p::Endpoint> client_ep;
  tcp::endpoint tcp_at;
  std::string failure;

  explicit Rig(Procs procs) {
    if (procs == Procs::One) {
      local = std::make_unique<Servers>();
      failure = local->failure;
      if (failure.empty()) tcp_at = local->acceptor.local_endpoint();
    } else {
      child = bench::Child::start({"--serve", g_dir.string()});
      auto line = child ? child->read_line() : std::nullopt;
      unsigned port = 0;
      if (!line || std::sscanf(line->c_str(), "%u", &port) != 1) {
        failure = line ? *line : "the serving process did not start";
      } else {
        tcp_at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
      }
    }
    if (!failure.empty()) return;
    auto bound = rt.run(Client::bind(g_dir / "client", loopback()));
    if (!bound) {
      failure = "client: " + bound.error().to_string();
      return;
    }
    client_ep = *bound;
  }
  ~Rig() {
    if (client_ep) client_ep->close();
    rt.stop();
    local.reset();
    if (child) child->stop();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.run(std::move(a));
  }
  template <class T>
  std::vector<T> run_all(std::vector<asio::awaitable<T>> all) {
    return rt.run_all(std::move(all));
  }
  // A fresh one-time invite of the server's.
  std::optional<Ticket> invite() {
    if (local) return local->server->invite();
    auto line = child && child->write_line("invite") ? child->read_line() : std::nullopt;
    auto ticket = line ? Ticket::from_str(*line) : Result<Ticket>(Error("the serving process has ended"));
    if (!ticket) {
      failure = "invite: " + ticket.error().to_string();
      return std::nullopt;
    }
    return *ticket;
  }
  // Pairs by a fresh invite and gives the open client.
  std::optional<Client> pair() {
    auto ticket = invite();
    if (!ticket) return std::nullopt;
    auto paired = run(Client::pair(client_ep, *ticket, "Bench Client", protocol::DeviceKind::Computer));
    if (!paired) {
      failure = "pairing: " + paired.error().to_string();
      return std::nullopt;
    }
    return std::move(paired->first);
  }
  tcp::endpoint tcp_to() const { return tcp_at; }
  // The serving process's processor time so far, in seconds; none with the servers in
  // this process.
  std::optional<double> server_cpu() {
    auto line = child && child->write_line("cpu") ? child->read_line() : std::nullopt;
    long long ns = 0;
    if (!line || std::sscanf(line->c_str(), "%lld", &ns) != 1) return std::nullopt;
    return static_cast<double>(ns) / 1e9;
  }
};

// Reads a whole file through the client, counting its bytes; none on failure.
asio::awaitable<Fetched> remote_fetched(Client* client, std::string path) {
  Arrivals got;
  ByteSink sink = [&got](std::span<const uint8_t> bytes) -> Status {
    got.add(bytes.size());
    return ok();
  };
  auto size = co_await client->read_sized_to(kDrive, path, 0, UINT64_MAX, sink);
  if (!size || *size != got.bytes) co_return Fetched{};
  co_return got.fetched();
}

asio::awaitable<uint64_t> remote_fetch(Client* client, std::string path) {
  co_return (co_await remote_fetched(client, std::move(path))).bytes;
}

// File server and TCP take turns in every iteration, so both see the same load. With the
// server in a process of its own, the processor time it took for each GiB sent, by the
// file server and by TCP, and the client's for each GiB it read, are measured too: far
// steadier than the rates on a busy machine.
void BM_RemoteCat1GiBVsTcp(benchmark::State& state, Procs procs) {
  Rig rig(procs);
  auto client = rig.failure.empty() ? rig.pair() : std::nullopt;
  if (!client) return state.SkipWithError(rig.failure.c_str());
  double ours_s = 0, tcp_s = 0, ours_cpu = 0, tcp_cpu = 0, client_cpu = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto cpu0 = rig.server_cpu();
    const double client0 = own_cpu();
    auto ours = rig.run(remote_fetched(&*client, "/big.bin"));
    client_cpu += own_cpu() - client0;
    const auto cpu1 = rig.server_cpu();
    auto tcp = rig.run(tcp_fetch(rig.tcp_to(), 0xff));
    const auto cpu2 = rig.server_cpu();
    ok = ok && ours.bytes == kBigFile && tcp.bytes == kBigFile;
    ours_s += ours.seconds;
    tcp_s += tcp.seconds;
    if (cpu0 && cpu1 && cpu2) {
      ours_cpu += *cpu1 - *cpu0;
      tcp_cpu += *cpu2 - *cpu1;
    }
  }
  client->close();
  if (!ok) return state.SkipWithError("a transfer failed");
  double n = static_cast<double>(state.iterations()) * kBigFile;
  state.counters["remote_MBps"] = n / ours_s / 1e6;
  state.counters["tcp_MBps"] = n / tcp_s / 1e6;
  state.counters["ratio"] = tcp_s / ours_s;
  if (procs == Procs::Two) {
    const double gib = static_cast<double>(state.iterations());
    state.counters["server_cpu_s_per_GiB"] = ours_cpu / gib;
    state.counters["tcp_server_cpu_s_per_GiB"] = tcp_cpu / gib;
    state.counters["client_cpu_s_per_GiB"] = client_cpu / gib;
  }
}
BENCHMARK_CAPTURE(BM_RemoteCat1GiBVsTcp, two_processes, Procs::Two)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemoteCat1GiBVsTcp, one_process_diagnostic, Procs::One)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 8 files at once on one connection against the first of them alone.
void BM_EightReadsVsOne(benchmark::State& state, Procs procs) {
  Rig rig(procs);
  auto client = rig.failure.empty() ? rig.pair() : std::nullopt;
  if (!client) return state.SkipWithError(rig.failure.c_str());
  std::vector<std::string> paths;
  for (int i = 0; i < kConcurrent; ++i) paths.push_back("/" + small_name(i));
  // Every fetch at once, waited for as the single one is; the sum of their bytes.
  auto many = [&] {
    std::vector<asio::awaitable<uint64_t>> all;
    for (auto& p : paths) all.push_back(remote_fetch(&*client, p));
    uint64_t sum = 0;
    for (uint64_t got : rig.run_all(std::move(all))) sum += got;
    return sum == kConcurrent * kSmallFile;
  };
  auto one = [&] { return rig.run(remote_fetch(&*client, paths[0])) == kSmallFile; };
  // Each shape once untimed first, so that both are timed on a connection past its start.
  bool ok = many() && one();
  double many_s = 0, one_s = 0;
  for (auto _ : state) {
    many_s += seconds_of([&] { ok = many() && ok; });
    one_s += seconds_of([&] { ok = one() && ok; });
  }
  client->close();
  if (!ok) return state.SkipWithError("a transfer failed");
  double n = static_cast<double>(state.iterations()) * kSmallFile;
  state.counters["many_MBps"] = n * kConcurrent / many_s / 1e6;
  state.counters["one_MBps"] = n / one_s / 1e6;
  state.counters["ratio"] = (n * kConcurrent / many_s) / (n / one_s);
}
BENCHMARK_CAPTURE(BM_EightReadsVsOne, two_processes, Procs::Two)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_EightReadsVsOne, one_process_diagnostic, Procs::One)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// From an invite in hand to the drive's first listing: the dial, the pair exchange and
// the list_dir answer. The handshake alone is measured beside it.
void BM_PairToFirstListing(benchmark::State& state) {
  Rig rig(Procs::Two);
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  double pair_s = 0, handshake_s = 0;
  bool ok = true;
  for (auto _ : state) {
    auto invited = rig.invite();
    if (!invited) return state.SkipWithError(rig.failure.c_str());
    auto ticket = *invited;
    pair_s += seconds_of([&] {
      ok = rig.run([](std::shared_ptr<p2p::Endpoint> ep, Ticket ticket) -> asio::awaitable<bool> {
        auto paired = co_await Client::pair(ep, ticket, "Bench Client", protocol::DeviceKind::Computer);
        if (!paired) co_return false;
        auto entries = co_await paired->first.list_dir(kDrive, "/");
        paired->first.close();
        co_return entries.ok() && !entries->empty();
      }(rig.client_ep, ticket)) && ok;
    });
    handshake_s += seconds_of([&] {
      ok = rig.run([](std::shared_ptr<p2p::Endpoint> ep, p2p::EndpointAddr to) -> asio::awaitable<bool> {
        auto conn = co_await Client::connect(ep, to);
        if (!conn) co_return false;
        conn->close();
        co_return true;
      }(rig.client_ep, ticket.addr)) && ok;
    });
  }
  if (!ok) return state.SkipWithError("pairing or listing failed");
  double n = static_cast<double>(state.iterations());
  state.counters["pair_to_listing_ms"] = pair_s / n * 1e3;
  state.counters["handshake_ms"] = handshake_s / n * 1e3;
}
BENCHMARK(BM_PairToFirstListing)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--serve") return serve_main(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string tmpl = (fsys::temp_directory_path() / "kv-remote-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  for (const char* sub : {"drive", "server", "client"}) fsys::create_directories(g_dir / sub);
  make_file(g_dir / "drive" / "big.bin", kBigFile, 0);
  for (int i = 0; i < kConcurrent; ++i) make_file(g_dir / "drive" / small_name(i), kSmallFile, uint64_t(i) + 1);
  warm(g_dir / "drive" / "big.bin");
  for (int i = 0; i < kConcurrent; ++i) warm(g_dir / "drive" / small_name(i));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fsys::remove_all(g_dir, ec);
  return 0;
}
