// This computer's file server read by its client over loopback, measured in the same
// run against baselines: a 1 GiB file read with the client's pipelined sized reads
// against the same file sent over one plain TCP connection ("ratio": file server rate /
// TCP rate, target at least 0.35); 8 different 128 MiB files read at once on one
// connection against one of them read alone ("ratio": aggregate rate / single rate,
// target at least 1); and pairing by an invite up to the answer of the first listing
// (target under 50 ms), with the bare QUIC handshake beside it for reference.

#include <fcntl.h>
#include <stdlib.h>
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

asio::awaitable<uint64_t> tcp_fetch(tcp::endpoint to, uint8_t which) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(to, asio::use_awaitable);
  co_await asio::async_write(sock, asio::buffer(&which, 1), asio::use_awaitable);
  std::vector<uint8_t> buf(server::kBodyBuffer);
  uint64_t got = 0;
  asio::error_code ec;
  for (;;) {
    size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got += n;
    if (ec) break;
  }
  co_return got;
}

// ---- the rig: a file server on the drive folder, a paired client, two runtime threads ----

struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::shared_ptr<LocalServer> server;
  std::shared_ptr<p2p::Endpoint> client_ep;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string failure;

  Rig() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    RootsProvider roots = [] { return std::vector<DriveRoot>{DriveRoot{kDrive, g_dir / "drive", {}, 0, 0}}; };
    ServerOptions options;
    options.bind_addr = loopback();
    auto started = run(LocalServer::start(g_dir / "server", "Bench Server", roots, options));
    if (!started) {
      failure = "server: " + started.error().to_string();
      return;
    }
    server = *started;
    auto bound = run(Client::bind(g_dir / "client", loopback()));
    if (!bound) {
      failure = "client: " + bound.error().to_string();
      return;
    }
    client_ep = *bound;
    asio::co_spawn(io, tcp_accept(acceptor), asio::detached);
  }
  ~Rig() {
    if (client_ep) client_ep->close();
    if (server) {
      run([](std::shared_ptr<LocalServer> s) -> asio::awaitable<bool> {
        co_await s->shutdown();
        co_return true;
      }(server));
    }
    asio::post(io, [this] { acceptor.close(); });
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  static p2p::SocketAddr loopback() { return p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }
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
  [[noreturn]] static void stalled() { bench::stop_stalled("remote_bench: a transfer", kStallLimit, g_dir); }
  // Pairs by a fresh invite and gives the open client.
  std::optional<Client> pair() {
    auto paired = run(Client::pair(client_ep, server->invite(), "Bench Client", protocol::DeviceKind::Computer));
    if (!paired) {
      failure = "pairing: " + paired.error().to_string();
      return std::nullopt;
    }
    return std::move(paired->first);
  }
  tcp::endpoint tcp_to() const { return acceptor.local_endpoint(); }
};

// Reads a whole file through the client, counting its bytes; 0 on failure.
asio::awaitable<uint64_t> remote_fetch(Client* client, std::string path) {
  uint64_t got = 0;
  ByteSink sink = [&got](std::span<const uint8_t> bytes) -> Status {
    got += bytes.size();
    return ok();
  };
  auto size = co_await client->read_sized_to(kDrive, path, 0, UINT64_MAX, sink);
  if (!size || *size != got) co_return 0;
  co_return got;
}

// File server and TCP take turns in every iteration, so both see the same load.
void BM_RemoteCat1GiBVsTcp(benchmark::State& state) {
  Rig rig;
  auto client = rig.failure.empty() ? rig.pair() : std::nullopt;
  if (!client) return state.SkipWithError(rig.failure.c_str());
  double ours_s = 0, tcp_s = 0;
  bool ok = true;
  for (auto _ : state) {
    ours_s += seconds_of([&] { ok = rig.run(remote_fetch(&*client, "/big.bin")) == kBigFile && ok; });
    tcp_s += seconds_of([&] { ok = rig.run(tcp_fetch(rig.tcp_to(), 0xff)) == kBigFile && ok; });
  }
  client->close();
  if (!ok) return state.SkipWithError("a transfer failed");
  double n = static_cast<double>(state.iterations()) * kBigFile;
  state.counters["remote_MBps"] = n / ours_s / 1e6;
  state.counters["tcp_MBps"] = n / tcp_s / 1e6;
  state.counters["ratio"] = tcp_s / ours_s;
}
BENCHMARK(BM_RemoteCat1GiBVsTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 8 files at once on one connection against the first of them alone.
void BM_EightReadsVsOne(benchmark::State& state) {
  Rig rig;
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
BENCHMARK(BM_EightReadsVsOne)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// From an invite in hand to the drive's first listing: the dial, the pair exchange and
// the list_dir answer. The handshake alone is measured beside it.
void BM_PairToFirstListing(benchmark::State& state) {
  Rig rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  double pair_s = 0, handshake_s = 0;
  bool ok = true;
  for (auto _ : state) {
    auto ticket = rig.server->invite();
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
