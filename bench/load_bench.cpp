// The servers of kvtool processes under hostile and heavy load on loopback, each against
// its own state at the start of the same run:
//   - the share-link server (`kvtool share serve`) while 100 strangers each send four
//     frames announcing 4 MiB: its growth in resident memory at the peak and after they
//     have left (bound: 256 MiB), and how long a recipient with a good link waits for
//     its answer meanwhile (bound: 1 s);
//   - the file server (`kvtool remote serve`) through five rounds of 300 short
//     connections: its growth in resident memory after each round (bound: 32 MiB once
//     the connections have closed);
//   - the NFS server (`kvtool nfs serve`) while 70 connections each hold half a record
//     mark: how long a MOUNT waits for its answer (bound: 1 s).

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/kvtool_process.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/endpoint.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"
#include "remote/src/share/client.h"
#include "remote/src/share/ticket.h"

namespace {

using namespace kv;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using Steady = std::chrono::steady_clock;

using bench::Kvtool;
using bench::Runtime;

std::shared_ptr<p2p::Endpoint> bind_endpoint(Runtime& rt) {
  auto builder = p2p::Endpoint::builder();
  builder.bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto ep = builder.bind(rt.io.get_executor());
  if (!ep) std::abort();
  return *ep;
}

fsys::path temp_folder(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// One stranger: four streams, each announcing a frame of 4 MiB and sending all of it.
asio::awaitable<void> stranger(std::shared_ptr<p2p::Endpoint> ep, p2p::EndpointAddr addr,
                               std::shared_ptr<std::vector<uint8_t>> frame, std::shared_ptr<std::atomic<int>> left,
                               std::shared_ptr<std::vector<p2p::Connection>> held, std::shared_ptr<std::mutex> mu) {
  std::string alpn = "tarvolk/share/1";
  auto conn = co_await ep->connect(std::move(addr), std::move(alpn));
  if (conn) {
    {
      std::lock_guard lock(*mu);
      held->push_back(*conn);
    }
    for (int i = 0; i < 4; ++i) {
      auto bi = co_await conn->open_bi();
      if (!bi) break;
      auto sent = co_await bi->send.write_all(std::span<const uint8_t>(*frame));
      if (!sent) break;
    }
  }
  --*left;
}

void BM_ShareServerUnderStrangers(benchmark::State& state) {
  for (auto _ : state) {
    const fsys::path dir = temp_folder("kv-load-share");
    fsys::create_directories(dir / "drive");
    std::ofstream(dir / "drive" / "f.txt") << "hello";
    Kvtool serve({"share", "serve", "--config", (dir / "owner").string(), "--drive", "D=" + (dir / "drive").string(),
                  "--item", (dir / "drive" / "f.txt").string()});
    auto first = serve.first_line();
    auto ticket = remote::share::ShareTicket::from_str(first["link"].get<std::string>());
    if (!ticket) std::abort();
    Runtime rt;
    // The recipient's first answer, before any stranger, starts the server's buffers.
    auto recipient_ep = bind_endpoint(rt);
    {
      auto c = rt.block(remote::share::ShareClient::connect(recipient_ep, *ticket));
      if (c) (void)rt.block(c->info());
    }
    std::this_thread::sleep_for(500ms);
    const double start = serve.rss_mib();
    auto frame = std::make_shared<std::vector<uint8_t>>((4u << 20) + 4, uint8_t('x'));
    (*frame)[0] = 0x00, (*frame)[1] = 0x40, (*frame)[2] = 0x00, (*frame)[3] = 0x00;  // 4,194,304
    auto left = std::make_shared<std::atomic<int>>(100);
    auto held = std::make_shared<std::vector<p2p::Connection>>();
    auto mu = std::make_shared<std::mutex>();
    std::vector<std::shared_ptr<p2p::Endpoint>> strangers;
    for (int i = 0; i < 10; ++i) strangers.push_back(bind_endpoint(rt));
    for (int i = 0; i < 100; ++i) {
      asio::co_spawn(rt.io, stranger(strangers[i % 10], ticket->addr, frame, left, held, mu), asio::detached);
    }
    // While they send: the peak, and a recipient's wait for its answer.
    double peak = start;
    auto sample_until = [&](Steady::time_point end) {
      while (Steady::now() < end) {
        peak = std::max(peak, serve.rss_mib());
        std::this_thread::sleep_for(50ms);
      }
    };
    sample_until(Steady::now() + 2s);
    const auto asked = Steady::now();
    auto fresh = bind_endpoint(rt);
    auto c = rt.block(remote::share::ShareClient::connect(fresh, *ticket));
    bool answered = c && rt.block(c->info()).ok();
    const double wait_ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
    sample_until(Steady::now() + 8s);
    // They leave.
    {
      std::lock_guard lock(*mu);
      for (auto& h : *held) h.close(0, "bye");
    }
    for (auto& s : strangers) s->close();
    sample_until(Steady::now() + 3s);
    const double after = serve.rss_mib();
    state.counters["start_MiB"] = start;
    state.counters["peak_growth_MiB"] = peak - start;
    state.counters["after_growth_MiB"] = after - start;
    state.counters["recipient_ms"] = answered ? wait_ms : -1;
    state.counters["strangers_done"] = 100 - left->load();
    fresh->close();
    recipient_ep->close();
    fsys::remove_all(dir);
  }
}
BENCHMARK(BM_ShareServerUnderStrangers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One short connection: a request, its answer, the close.
asio::awaitable<void> short_connection(std::shared_ptr<p2p::Endpoint> ep, p2p::EndpointAddr addr,
                                       std::shared_ptr<std::atomic<int>> left) {
  std::string alpn = "tarvolk/files/1";
  auto conn = co_await ep->connect(std::move(addr), std::move(alpn));
  if (conn) {
    auto bi = co_await conn->open_bi();
    if (bi) {
      remote::QuicStream stream(std::move(*bi));
      const remote::protocol::Request request = remote::protocol::Request::ListDrives{};
      Status s = co_await remote::protocol::write_message(stream, request);
      if (s) s = co_await stream.finish();
      if (s) (void)co_await remote::protocol::read_message<remote::protocol::Response>(stream);
    }
    conn->close(0, "done");
  }
  --*left;
}

void BM_FileServerRoundsOfShortConnections(benchmark::State& state) {
  for (auto _ : state) {
    const fsys::path dir = temp_folder("kv-load-files");
    fsys::create_directories(dir / "drive");
    Kvtool serve({"remote", "serve", "--config", (dir / "server").string(), "--name", "Load", "--drive",
                  "D=" + (dir / "drive").string()});
    auto first = serve.first_line();
    auto addr = p2p::addr_from_json(first["addr"]);
    if (!addr) std::abort();
    Runtime rt;
    std::this_thread::sleep_for(500ms);
    const double start = serve.rss_mib();
    double worst = 0;
    for (int round = 0; round < 5; ++round) {
      auto ep = bind_endpoint(rt);
      auto left = std::make_shared<std::atomic<int>>(300);
      for (int i = 0; i < 300; ++i) asio::co_spawn(rt.io, short_connection(ep, *addr, left), asio::detached);
      while (left->load() > 0) std::this_thread::sleep_for(10ms);
      ep->close();
      std::this_thread::sleep_for(5s);
      const double growth = serve.rss_mib() - start;
      worst = std::max(worst, growth);
      state.counters["round" + std::to_string(round + 1) + "_growth_MiB"] = growth;
    }
    state.counters["start_MiB"] = start;
    state.counters["worst_growth_MiB"] = worst;
    fsys::remove_all(dir);
  }
}
BENCHMARK(BM_FileServerRoundsOfShortConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void put32(std::string& out, uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}

void BM_NfsMountWhileHalfRecordsAreHeld(benchmark::State& state) {
  for (auto _ : state) {
    const fsys::path dir = temp_folder("kv-load-nfs");
    Kvtool serve({"nfs", "serve", "--root", dir.string(), "--export", "x"});
    const int port = serve.first_line()["port"].get<int>();
    std::vector<int> halves;
    for (int i = 0; i < 70; ++i) {
      int fd = connect_tcp(port);
      if (fd >= 0 && ::send(fd, "\x80\x00", 2, MSG_NOSIGNAL) == 2) halves.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    // MNT "/x": a call of the MOUNT program, version 3, procedure 1.
    std::string call;
    for (uint32_t v : {7u, 0u, 2u, 100005u, 3u, 1u, 0u, 0u, 0u, 0u, 2u}) put32(call, v);
    call += "/x";
    call.append(2, '\0');
    std::string record;
    put32(record, 0x80000000u | static_cast<uint32_t>(call.size()));
    record += call;
    const auto asked = Steady::now();
    bool answered = false;
    // A connection closed at once (every place busy) is tried again, as a client would.
    while (!answered && Steady::now() - asked < 60s) {
      int fd = connect_tcp(port);
      if (fd < 0) continue;
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char reply[8];
      answered = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) == ssize_t(record.size()) &&
                 ::recv(fd, reply, sizeof reply, MSG_WAITALL) == 8 && reply[4] == 0 && reply[7] == 7;
      ::close(fd);
    }
    const double wait_ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
    state.counters["mount_ms"] = answered ? wait_ms : -1;
    state.counters["halves_held"] = static_cast<double>(halves.size());
    for (int fd : halves) ::close(fd);
    fsys::remove_all(dir);
  }
}
BENCHMARK(BM_NfsMountWhileHalfRecordsAreHeld)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
