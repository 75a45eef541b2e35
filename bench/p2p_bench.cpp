// QUIC streams on loopback against plain TCP on loopback, measured in the same run, with
// the servers in a process of their own as a peer's would be (the `one_process_diagnostic`
// shapes run them beside the dialler, to tell the process boundary's cost apart):
// one stream sent one way and echoed ("ratio" is QUIC throughput / TCP throughput),
// 16 streams at once against one stream (aggregate / single), the peak memory of a
// dialler echoing 64 streams against a TCP dialler echoing 64 connections (QUIC / TCP),
// and the handshake time. Against strangers, each process of its own: the dial time
// beside 16 and 64 stranger sources that start handshakes and never finish them, against
// the same run without them (with / without), and the serving endpoint's memory after
// 10,000 short connections from new keys against its memory after the first 1,000 (and
// what each of 10,000 more left behind).

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "bench/child.h"
#include "bench/run_within.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"

extern char** environ;

namespace {

using namespace kv::p2p;
using tcp = asio::ip::tcp;
constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 256 << 10;
constexpr const char* kSinkAlpn = "bench/sink/1";
constexpr const char* kEchoAlpn = "bench/echo/1";
// Transfers that make no end within this are a failed run, not a figure.
constexpr std::chrono::seconds kStallLimit{180};

std::shared_ptr<std::vector<uint8_t>> make_data(size_t n) {
  auto v = std::make_shared<std::vector<uint8_t>>(n);
  for (size_t i = 0; i < n; ++i) (*v)[i] = static_cast<uint8_t>(i * 131 >> 3);
  return v;
}

// ---- QUIC servers: a sink that answers one byte at the end, and an echo ----

// The sink takes up to kChunk of what has arrived at each wake-up, in the stream's own
// buffers: a sink has no use for a copy, and 16 buffers of its own would cost the cache
// what one does not. The echo reads into buffers left uninitialised, as a
// server's would be: zeroing one per stream would be the bench's cost, not the transport's.
asio::awaitable<void> sink_stream(std::shared_ptr<BiStream> s) {
  RecvPieces pieces;
  for (;;) {
    auto n = co_await s->recv.read_pieces(pieces, kChunk);
    if (!n || *n == 0) break;
  }
  uint8_t one = 1;
  (void)co_await s->send.write_all(std::span<const uint8_t>(&one, 1));
  (void)co_await s->send.finish();
}

asio::awaitable<void> echo_stream(std::shared_ptr<BiStream> s) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    auto n = co_await s->recv.read(std::span<uint8_t>(buf.get(), kChunk));
    if (!n || *n == 0) break;
    if (!co_await s->send.write_all(std::span<const uint8_t>(buf.get(), *n))) co_return;
  }
  (void)co_await s->send.finish();
}

template <asio::awaitable<void> (*Serve)(std::shared_ptr<BiStream>)>
asio::awaitable<void> accept_all(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, Serve(std::make_shared<BiStream>(std::move(*bi))), asio::detached);
  }
}

// ---- QUIC clients ----

asio::awaitable<bool> quic_send(Connection conn, std::shared_ptr<std::vector<uint8_t>> data, size_t bytes) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  for (size_t off = 0; off < bytes; off += kChunk) {
    size_t n = std::min(kChunk, bytes - off);
    if (!co_await bi->send.write_all(std::span<const uint8_t>(data->data(), n))) co_return false;
  }
  if (!co_await bi->send.finish()) co_return false;
  uint8_t one;
  auto st = co_await bi->recv.read_exact(std::span<uint8_t>(&one, 1));
  co_return st.ok();
}

asio::awaitable<void> quic_write(std::shared_ptr<SendStream> send, std::shared_ptr<std::vector<uint8_t>> data,
                                 size_t bytes) {
  for (size_t off = 0; off < bytes; off += kChunk) {
    size_t n = std::min(kChunk, bytes - off);
    if (!co_await send->write_all(std::span<const uint8_t>(data->data(), n))) co_return;
  }
  (void)co_await send->finish();
}

asio::awaitable<bool> quic_echo(Connection conn, std::shared_ptr<std::vector<uint8_t>> data, size_t bytes) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, quic_write(std::make_shared<SendStream>(std::move(bi->send)), data, bytes), asio::detached);
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await bi->recv.read(buf);
    if (!n) co_return false;
    if (*n == 0) break;
    got += *n;
  }
  co_return got == bytes;
}

// ---- TCP: the same shapes ----

asio::awaitable<void> tcp_serve(std::shared_ptr<tcp::socket> sock, bool echo) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  asio::error_code ec;
  for (;;) {
    size_t n = co_await sock->async_read_some(asio::buffer(buf.get(), kChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (echo) co_await asio::async_write(*sock, asio::buffer(buf.get(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  if (echo) {
    sock->shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  uint8_t one = 1;
  co_await asio::async_write(*sock, asio::buffer(&one, 1), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> tcp_accept(tcp::acceptor& acceptor, bool echo) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(ex, tcp_serve(std::make_shared<tcp::socket>(std::move(sock)), echo), asio::detached);
  }
}

asio::awaitable<bool> tcp_send(tcp::endpoint to, std::shared_ptr<std::vector<uint8_t>> data, size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(to, asio::use_awaitable);
  for (size_t off = 0; off < bytes; off += kChunk) {
    co_await asio::async_write(sock, asio::buffer(data->data(), std::min(kChunk, bytes - off)), asio::use_awaitable);
  }
  sock.shutdown(tcp::socket::shutdown_send);
  uint8_t one;
  co_await asio::async_read(sock, asio::buffer(&one, 1), asio::use_awaitable);
  co_return true;
}

asio::awaitable<void> tcp_write(std::shared_ptr<tcp::socket> sock, std::shared_ptr<std::vector<uint8_t>> data,
                                size_t bytes) {
  asio::error_code ec;
  for (size_t off = 0; off < bytes && !ec; off += kChunk) {
    co_await asio::async_write(*sock, asio::buffer(data->data(), std::min(kChunk, bytes - off)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  sock->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<bool> tcp_echo(tcp::endpoint to, std::shared_ptr<std::vector<uint8_t>> data, size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  co_await sock->async_connect(to, asio::use_awaitable);
  asio::co_spawn(ex, tcp_write(sock, data, bytes), asio::detached);
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  asio::error_code ec;
  for (;;) {
    size_t n = co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got += n;
    if (ec) break;
  }
  co_return got == bytes;
}

// ---- the servers: QUIC sink and echo, TCP sink and echo, two runtime threads like the program ----

struct Servers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::shared_ptr<Endpoint> server;
  tcp::acceptor tcp_sink{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor tcp_echo{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Servers() {
    SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
    server = *Endpoint::builder()
                  .alpn(kSinkAlpn, accept_all<sink_stream>)
                  .alpn(kEchoAlpn, accept_all<echo_stream>)
                  .bind_addr(lo)
                  .bind(io.get_executor());
    asio::co_spawn(io, tcp_accept(tcp_sink, false), asio::detached);
    asio::co_spawn(io, tcp_accept(tcp_echo, true), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Servers() {
    server->close();
    asio::post(io, [this] {
      tcp_sink.close();
      tcp_echo.close();
    });
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // "ID QUIC_PORT TCP_SINK_PORT TCP_ECHO_PORT", what the serving child tells its parent.
  std::string where() const {
    return server->id().to_hex() + " " + std::to_string(server->local_addr().port()) + " " +
           std::to_string(tcp_sink.local_endpoint().port()) + " " + std::to_string(tcp_echo.local_endpoint().port());
  }
};

// A size in KiB from a process's status ("self" or a process id): "VmHWM:", "VmRSS:".
long status_kib(const std::string& process, const char* field) {
  FILE* f = std::fopen(("/proc/" + process + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) kib = std::atol(line + n);
  }
  std::fclose(f);
  return kib;
}

// `p2p_bench --serve`: the servers in a process of their own, until standard input ends.
// Asked "resident", it gives back to the system what it has freed and says its resident
// size in KiB.
int serve_main() {
  Servers servers;
  std::printf("%s\n", servers.where().c_str());
  std::fflush(stdout);
  while (auto line = kv::bench::parent_line()) {
    if (*line != "resident") continue;
    ::malloc_trim(0);
    std::printf("%ld\n", status_kib("self", "VmRSS:"));
    std::fflush(stdout);
  }
  return 0;
}

// Where the servers run: in a process of their own, as a peer's would (the figures), or
// beside the dialler on the same runtime (a diagnostic: no process boundary, one
// scheduler, both ends' work on the same two threads).
enum class Procs { Two, One };

// ---- the rig: a dialling endpoint and the servers, two runtime threads like the program ----

struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::unique_ptr<Servers> local;  // one process
  std::optional<kv::bench::Child> child;  // two processes
  std::shared_ptr<Endpoint> client;
  EndpointAddr server_addr;
  tcp::endpoint tcp_sink, tcp_echo;
  std::string failure;

  explicit Rig(Procs procs) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    if (procs == Procs::One) {
      local = std::make_unique<Servers>();
      server_addr = EndpointAddr{local->server->id(), {}, {local->server->local_addr()}};
      tcp_sink = local->tcp_sink.local_endpoint();
      tcp_echo = local->tcp_echo.local_endpoint();
    } else {
      child = kv::bench::Child::start({"--serve"});
      auto line = child ? child->read_line() : std::nullopt;
      char id[128] = {};
      unsigned quic = 0, sink = 0, echo = 0;
      if (!line || std::sscanf(line->c_str(), "%127s %u %u %u", id, &quic, &sink, &echo) != 4 ||
          !EndpointId::parse(id)) {
        failure = "the serving process did not start";
      } else {
        server_addr = EndpointAddr{*EndpointId::parse(id), {}, {SocketAddr(loopback, static_cast<uint16_t>(quic))}};
        tcp_sink = tcp::endpoint(loopback, static_cast<uint16_t>(sink));
        tcp_echo = tcp::endpoint(loopback, static_cast<uint16_t>(echo));
      }
    }
    client = *Endpoint::builder().bind_addr(SocketAddr(loopback, 0)).bind(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Rig() {
    client->close();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    local.reset();
    if (child) child->stop();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  // From the rig's dialling endpoint, or from `from`.
  std::optional<Connection> dial(const char* alpn, std::shared_ptr<Endpoint> from = nullptr) {
    if (!failure.empty()) return std::nullopt;
    return run([](std::shared_ptr<Endpoint> ep, EndpointAddr to,
                  const char* alpn) -> asio::awaitable<std::optional<Connection>> {
      auto c = co_await ep->connect(to, alpn);
      if (!c) co_return std::nullopt;
      co_return *c;
    }(from ? from : client, server_addr, alpn));
  }
};

double seconds_of(auto&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// QUIC and TCP take turns in every iteration, so both see the same load.
void versus_tcp(benchmark::State& state, bool echo, Procs procs) {
  Rig rig(procs);
  auto data = make_data(kChunk);
  auto conn = rig.dial(echo ? kEchoAlpn : kSinkAlpn);
  if (!conn) return state.SkipWithError("couldn't connect");
  auto tcp_to = echo ? rig.tcp_echo : rig.tcp_sink;
  double quic_s = 0, tcp_s = 0;
  bool ok = true;
  for (auto _ : state) {
    quic_s += seconds_of([&] { ok = rig.run(echo ? quic_echo(*conn, data, kBytes) : quic_send(*conn, data, kBytes)) && ok; });
    tcp_s += seconds_of([&] { ok = rig.run(echo ? tcp_echo(tcp_to, data, kBytes) : tcp_send(tcp_to, data, kBytes)) && ok; });
  }
  if (!ok) return state.SkipWithError("a transfer failed");
  double n = static_cast<double>(state.iterations()) * kBytes;
  state.counters["quic_MBps"] = n / quic_s / 1e6;
  state.counters["tcp_MBps"] = n / tcp_s / 1e6;
  state.counters["ratio"] = tcp_s / quic_s;
  conn->close(0, "bye");
}

void BM_OneStreamOneWayVsTcp(benchmark::State& state, Procs procs) { versus_tcp(state, false, procs); }
BENCHMARK_CAPTURE(BM_OneStreamOneWayVsTcp, two_processes, Procs::Two)
    ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneStreamOneWayVsTcp, one_process_diagnostic, Procs::One)
    ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_OneStreamEchoedVsTcp(benchmark::State& state, Procs procs) { versus_tcp(state, true, procs); }
BENCHMARK_CAPTURE(BM_OneStreamEchoedVsTcp, two_processes, Procs::Two)
    ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneStreamEchoedVsTcp, one_process_diagnostic, Procs::One)
    ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same bytes one way over 16 streams at once and over one stream. Each shape runs
// once untimed first, so that both are timed on a connection past its start (congestion
// window grown, stream buffers pooled), and the 16 are waited for as the one is: by
// their futures, with no polling that would add its own wake-ups and a late finish.
// Twenty rounds, not five: the two shapes lie closer together than five rounds' noise.
void BM_SixteenStreamsVsOne(benchmark::State& state, Procs procs) {
  Rig rig(procs);
  auto data = make_data(kChunk);
  auto conn = rig.dial(kSinkAlpn);
  if (!conn) return state.SkipWithError("couldn't connect");
  auto many = [&] {
    std::vector<asio::awaitable<bool>> all;
    for (size_t i = 0; i < 16; ++i) all.push_back(quic_send(*conn, data, kBytes / 16));
    auto sent = kv::bench::all_within(rig.io, std::move(all), kStallLimit);
    return sent && std::ranges::all_of(*sent, std::identity{});
  };
  auto one = [&] { return rig.run(quic_send(*conn, data, kBytes)); };
  bool ok = many() && one();
  double many_s = 0, one_s = 0;
  for (auto _ : state) {
    many_s += seconds_of([&] { ok = many() && ok; });
    one_s += seconds_of([&] { ok = one() && ok; });
  }
  if (!ok) return state.SkipWithError("a transfer failed");
  double n = static_cast<double>(state.iterations()) * kBytes;
  state.counters["many_MBps"] = n / many_s / 1e6;
  state.counters["one_MBps"] = n / one_s / 1e6;
  state.counters["ratio"] = one_s / many_s;
  conn->close(0, "bye");
}
BENCHMARK_CAPTURE(BM_SixteenStreamsVsOne, two_processes, Procs::Two)
    ->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_SixteenStreamsVsOne, one_process_diagnostic, Procs::One)
    ->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// ---- peak memory: a dialler in a process of its own, started as `p2p_bench --dialler ...` ----

constexpr size_t kDiallerStreams = 64;
constexpr size_t kDiallerBytes = 4 << 20;

// Runs this program as a dialler; gives the peak resident size in KiB it reports, or 0
// when it failed. (The child's own VmHWM: its rusage would include this process's peak,
// which a spawned child inherits across exec.)
long dialler_peak_kib(std::vector<std::string> args) {
  args.insert(args.begin(), {"/proc/self/exe", "--dialler"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int rv = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rv == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rv != 0) return 0;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return std::atol(out.c_str());
}

// This process's peak resident size in KiB.
long own_peak_kib() { return status_kib("self", "VmHWM:"); }

int dialler_main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string kind = argv[2];
  uint16_t port = static_cast<uint16_t>(std::stoi(argv[3]));
  if (kind != "tcp" && !(kind == "quic" && argc >= 5 && EndpointId::parse(argv[4]))) return 2;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread second([&] { io.run(); });
  auto data = make_data(kDiallerBytes);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  std::shared_ptr<Endpoint> ep;
  std::optional<Connection> conn;
  std::vector<asio::awaitable<bool>> all;
  if (kind == "quic") {
    ep = *Endpoint::builder().bind_addr(SocketAddr(loopback, 0)).bind(io.get_executor());
    EndpointAddr to{*EndpointId::parse(argv[4]), {}, {SocketAddr(loopback, port)}};
    auto dialled = kv::bench::run_within(
        io,
        [](std::shared_ptr<Endpoint> ep, EndpointAddr to) -> asio::awaitable<std::optional<Connection>> {
          auto c = co_await ep->connect(to, kEchoAlpn);
          if (!c) co_return std::nullopt;
          co_return *c;
        }(ep, to),
        kStallLimit);
    if (dialled && *dialled) conn = std::move(**dialled);
    for (size_t i = 0; conn && i < kDiallerStreams; ++i) all.push_back(quic_echo(*conn, data, kDiallerBytes));
  } else {
    for (size_t i = 0; i < kDiallerStreams; ++i) all.push_back(tcp_echo(tcp::endpoint(loopback, port), data, kDiallerBytes));
  }
  auto done = all.empty() ? std::nullopt : kv::bench::all_within(io, std::move(all), kStallLimit);
  const bool ok = done && std::ranges::all_of(*done, std::identity{});
  if (conn) conn->close(0, "bye");
  if (ep) ep->close();
  guard.reset();
  io.stop();
  second.join();
  std::printf("%ld\n", own_peak_kib());
  return ok ? 0 : 1;
}

void BM_DiallerPeakMemory64Streams(benchmark::State& state) {
  Servers rig;
  std::string quic_port = std::to_string(rig.server->local_addr().port());
  std::string tcp_port = std::to_string(rig.tcp_echo.local_endpoint().port());
  long quic_kib = 0, tcp_kib = 0;
  for (auto _ : state) {
    quic_kib = std::max(quic_kib, dialler_peak_kib({"quic", quic_port, rig.server->id().to_hex()}));
    tcp_kib = std::max(tcp_kib, dialler_peak_kib({"tcp", tcp_port}));
  }
  if (quic_kib == 0 || tcp_kib == 0) return state.SkipWithError("a dialler failed");
  state.counters["quic_MiB"] = quic_kib / 1024.0;
  state.counters["tcp_MiB"] = tcp_kib / 1024.0;
  state.counters["ratio"] = static_cast<double>(quic_kib) / static_cast<double>(tcp_kib);
}
BENCHMARK(BM_DiallerPeakMemory64Streams)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  Rig rig(Procs::Two);
  for (auto _ : state) {
    auto conn = rig.dial(kSinkAlpn);
    if (!conn) return state.SkipWithError("couldn't connect");
    conn->close(0, "bye");
  }
}
// Thirty: within what one address may start at once; past it, dials wait for the budget.
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// ---- strangers: handshakes started and never finished, from addresses of their own ----

constexpr int kStrangerDials = 20;  // handshakes each stranger keeps going

SocketAddr stranger_addr(int n) {
  return SocketAddr(asio::ip::address_v4((127u << 24) | (3u << 16) | static_cast<uint32_t>(n + 1)), 0);
}

// `p2p_bench --strangers PORT ID COUNT`: COUNT strangers on 127.0.3.1 on, each keeping
// kStrangerDials dials to the endpoint going and dropping whatever comes back, so that
// each dial lasts until its handshake time-out and is started again. Says "ready" once
// they have begun, and stops when standard input ends.
int strangers_main(int argc, char** argv) {
  if (argc < 5 || !EndpointId::parse(argv[3])) return 2;
  const SocketAddr at(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::atoi(argv[2])));
  const EndpointAddr target{*EndpointId::parse(argv[3]), {}, {at}};
  const int count = std::atoi(argv[4]);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Endpoint>> strangers;
  for (int i = 0; i < count; ++i) {
    auto ep = Endpoint::builder().bind_addr(stranger_addr(i)).bind(io.get_executor());
    if (!ep) return 1;
    auto core = (*ep)->core();
    asio::post(core->strand, [core] { core->lose_received = [](const uint8_t*, size_t) { return true; }; });
    strangers.push_back(*ep);
  }
  auto keep_dialling = [](std::shared_ptr<Endpoint> ep, EndpointAddr to) -> asio::awaitable<void> {
    while (!ep->is_closed()) (void)co_await ep->connect(to, kSinkAlpn);
  };
  for (auto& ep : strangers) {
    for (int d = 0; d < kStrangerDials; ++d) asio::co_spawn(io, keep_dialling(ep, target), asio::detached);
  }
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::printf("ready\n");
  std::fflush(stdout);
  while (kv::bench::parent_line()) {
  }
  for (auto& ep : strangers) ep->close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// Dials one at a time, a tenth of a second apart as a peer's dials would be, each closed
// at once; their times in milliseconds, or none when one failed.
std::optional<std::vector<double>> dial_times(Rig& rig, int dials) {
  std::vector<double> ms;
  for (int i = 0; i < dials; ++i) {
    std::optional<Connection> conn;
    ms.push_back(1000 * seconds_of([&] { conn = rig.dial(kSinkAlpn); }));
    if (!conn) return std::nullopt;
    conn->close(0, "bye");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ms;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

void BM_DialBesideStrangers(benchmark::State& state, int sources) {
  constexpr int kDials = 20;
  Rig rig(Procs::Two);
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  std::vector<double> alone, beside;
  for (auto _ : state) {
    auto a = dial_times(rig, kDials);
    if (!a) return state.SkipWithError("a dial failed without strangers");
    auto strangers = kv::bench::Child::start({"--strangers", std::to_string(rig.server_addr.direct.begin()->port()),
                                              rig.server_addr.id.to_hex(), std::to_string(sources)});
    if (!strangers || strangers->read_line() != "ready") return state.SkipWithError("the strangers did not start");
    // They fill the endpoint's handshakes, and their first dials' time-outs start passing.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto b = dial_times(rig, kDials);
    strangers->stop();
    if (!b) return state.SkipWithError("a dial failed beside the strangers");
    alone.insert(alone.end(), a->begin(), a->end());
    beside.insert(beside.end(), b->begin(), b->end());
  }
  state.counters["alone_ms"] = mean(alone);
  state.counters["beside_ms"] = mean(beside);
  state.counters["beside_worst_ms"] = *std::max_element(beside.begin(), beside.end());
  state.counters["ratio"] = mean(beside) / mean(alone);
}
BENCHMARK_CAPTURE(BM_DialBesideStrangers, sixteen_sources, 16)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_DialBesideStrangers, sixty_four_sources, 64)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Connections numbered [from, to), each from an endpoint with a key of its own, twenty
// from each address (127.0.10.1 on), eight at a time; each is closed once it is made.
bool short_connections(Rig& rig, int from, int to) {
  std::atomic<int> next{from};
  std::atomic<bool> ok{true};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 8; ++t) {
    dialers.emplace_back([&] {
      for (int i; ok && (i = next++) < to;) {
        const uint32_t host = static_cast<uint32_t>(i / 20);
        const SocketAddr at(asio::ip::address_v4((127u << 24) | ((10u + host / 250) << 16) | (host % 250 + 1)), 0);
        auto ep = Endpoint::builder().bind_addr(at).bind(rig.io.get_executor());
        if (!ep) {
          ok = false;
          return;
        }
        auto conn = rig.dial(kSinkAlpn, *ep);
        if (conn) conn->close(0, "bye");
        ok = ok && conn.has_value();
        (*ep)->close();
      }
    });
  }
  for (auto& t : dialers) t.join();
  return ok;
}

void BM_EndpointMemoryAfterShortConnections(benchmark::State& state) {
  Rig rig(Procs::Two);
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  std::map<int, long> kib;  // after so many connections
  for (auto _ : state) {
    int done = 0;
    for (int upto : {1000, 10'000, 20'000}) {
      if (!short_connections(rig, done, upto)) return state.SkipWithError("a connection failed");
      done = upto;
      // The serving side's connections end once they have drained.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rig.child->write_line("resident");
      kib[upto] = std::atol(rig.child->read_line().value_or("0").c_str());
    }
  }
  state.counters["after_1000_MiB"] = kib[1000] / 1024.0;
  state.counters["after_10000_MiB"] = kib[10'000] / 1024.0;
  state.counters["ratio"] = static_cast<double>(kib[10'000]) / static_cast<double>(kib[1000]);
  // What each connection leaves behind, over the next 10,000.
  state.counters["bytes_per_connection"] = static_cast<double>(kib[20'000] - kib[10'000]) * 1024 / 10'000;
}
BENCHMARK(BM_EndpointMemoryAfterShortConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--dialler") == 0) return dialler_main(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve_main();
  if (argc > 1 && std::strcmp(argv[1], "--strangers") == 0) return strangers_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
