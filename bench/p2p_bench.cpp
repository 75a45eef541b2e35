// One QUIC stream's throughput on loopback against a plain TCP connection on loopback,
// measured in the same run (the "ratio" counter is QUIC / TCP), and the handshake time.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "p2p/src/endpoint.h"

namespace {

using namespace kv::p2p;
constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 256 << 10;

// Reads a stream to its end, then answers one byte.
asio::awaitable<void> sink_stream(std::shared_ptr<BiStream> s) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await s->recv.read(buf);
    if (!n || *n == 0) break;
  }
  uint8_t one = 1;
  (void)co_await s->send.write_all(std::span<const uint8_t>(&one, 1));
  (void)co_await s->send.finish();
}

asio::awaitable<void> sink(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, sink_stream(std::make_shared<BiStream>(std::move(*bi))), asio::detached);
  }
}

asio::awaitable<bool> send_one(Connection conn, std::shared_ptr<std::vector<uint8_t>> data) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  for (size_t off = 0; off < kBytes; off += kChunk) {
    if (!co_await bi->send.write_all(std::span<const uint8_t>(data->data(), kChunk))) co_return false;
  }
  if (!co_await bi->send.finish()) co_return false;
  uint8_t one;
  auto st = co_await bi->recv.read_exact(std::span<uint8_t>(&one, 1));
  co_return st.ok();
}

asio::awaitable<void> tcp_sink(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    std::vector<uint8_t> buf(kChunk);
    asio::error_code ec;
    for (;;) {
      size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
    }
    uint8_t one = 1;
    co_await asio::async_write(sock, asio::buffer(&one, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<bool> tcp_send_one(asio::ip::tcp::endpoint to, std::shared_ptr<std::vector<uint8_t>> data) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect(to, asio::use_awaitable);
  for (size_t off = 0; off < kBytes; off += kChunk) {
    co_await asio::async_write(sock, asio::buffer(data->data(), kChunk), asio::use_awaitable);
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  uint8_t one;
  co_await asio::async_read(sock, asio::buffer(&one, 1), asio::use_awaitable);
  co_return true;
}

struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::shared_ptr<Endpoint> server, client;
  Rig() {
    SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
    server = *Endpoint::builder().alpn("bench/sink/1", sink).bind_addr(lo).bind(io.get_executor());
    client = *Endpoint::builder().bind_addr(lo).bind(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Rig() {
    client->close();
    server->close();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  EndpointAddr server_addr() const { return EndpointAddr{server->id(), {}, {server->local_addr()}}; }
};

asio::awaitable<std::optional<Connection>> dial(std::shared_ptr<Endpoint> ep, EndpointAddr addr) {
  auto c = co_await ep->connect(addr, "bench/sink/1");
  if (!c) co_return std::nullopt;
  co_return *c;
}

void BM_StreamThroughputVsTcp(benchmark::State& state) {
  Rig rig;
  auto data = std::make_shared<std::vector<uint8_t>>(kChunk, 0x5a);
  auto conn = rig.run(dial(rig.client, rig.server_addr()));
  if (!conn) {
    state.SkipWithError("couldn't connect");
    return;
  }
  asio::ip::tcp::acceptor acceptor(rig.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(rig.io, tcp_sink(acceptor), asio::detached);
  auto tcp_to = acceptor.local_endpoint();
  double quic_s = 0, tcp_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!rig.run(send_one(*conn, data))) {
      state.SkipWithError("QUIC transfer failed");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    rig.run(tcp_send_one(tcp_to, data));
    auto t2 = std::chrono::steady_clock::now();
    quic_s += std::chrono::duration<double>(t1 - t0).count();
    tcp_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations()) * kBytes;
  state.counters["quic_MBps"] = n / quic_s / 1e6;
  state.counters["tcp_MBps"] = n / tcp_s / 1e6;
  state.counters["ratio"] = tcp_s / quic_s;  // QUIC throughput / TCP throughput
  conn->close(0, "bye");
  acceptor.close();
}
BENCHMARK(BM_StreamThroughputVsTcp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto conn = rig.run(dial(rig.client, rig.server_addr()));
    if (!conn) {
      state.SkipWithError("couldn't connect");
      break;
    }
    conn->close(0, "bye");
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
