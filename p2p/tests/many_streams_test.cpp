// Many large streams at once on one connection, read to the end, read without their
// end-of-stream, or stopped part-way: every stream must finish, whatever the others do.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <cstring>
#include <future>
#include <sstream>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

const SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);
using test_support::Runtime;

uint8_t byte_at(uint64_t offset, uint64_t seed) { return static_cast<uint8_t>((offset * 2654435761u + seed) >> 7); }

// Each stream asks for `size` bytes of seed `seed` (16 bytes: two little-endian u64) and
// gets them, then end-of-stream.
asio::awaitable<void> source(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto s = std::make_shared<BiStream>(std::move(*bi));
    asio::co_spawn(ex, [](std::shared_ptr<BiStream> s) -> asio::awaitable<void> {
      std::array<uint8_t, 16> head;
      if (!co_await s->recv.read_exact(head)) co_return;
      uint64_t size = 0, seed = 0;
      std::memcpy(&size, head.data(), 8);
      std::memcpy(&seed, head.data() + 8, 8);
      std::vector<uint8_t> piece(256 << 10);
      for (uint64_t off = 0; off < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - off));
        for (size_t i = 0; i < n; ++i) piece[i] = byte_at(off + i, seed);
        if (!co_await s->send.write_all(std::span<const uint8_t>(piece.data(), n))) co_return;
        off += n;
      }
      (void)co_await s->send.finish();
    }(s), asio::detached);
  }
}

enum class Reader {
  ToEnd,     // reads up to end-of-stream, and only then ends its own side, so the
             // sender has stopped reading before it has had the request's end
  NoEnd,     // reads every byte, then drops the stream before seeing its end
  StopHalf,  // stops the stream half-way
};

// What a reader has read so far, for a stall's failure message.
struct Progress {
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
};

asio::awaitable<Status> fetch(Connection conn, uint64_t size, uint64_t seed, Reader how) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return bi.error();
  std::array<uint8_t, 16> head;
  std::memcpy(head.data(), &size, 8);
  std::memcpy(head.data() + 8, &seed, 8);
  if (auto st = co_await bi->send.write_all(head); !st) co_return st;
  if (how != Reader::ToEnd) {
    if (auto st = co_await bi->send.finish(); !st) co_return st;
  }
  const uint64_t want = how == Reader::StopHalf ? size / 2 : size;
  std::vector<uint8_t> buf(100'000);
  uint64_t got = 0;
  while (got < want) {
    auto room = std::span<uint8_t>(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), want - got)));
    auto n = co_await bi->recv.read(room);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error("ended at " + std::to_string(got) + " of " + std::to_string(size));
    for (size_t i = 0; i < *n; i += 4093) {
      if (buf[i] != byte_at(got + i, seed)) co_return Error("wrong byte at " + std::to_string(got + i));
    }
    got += *n;
  }
  if (how == Reader::StopHalf) bi->recv.stop(5);
  if (how == Reader::ToEnd) {
    std::array<uint8_t, 1> one;
    auto n = co_await bi->recv.read(one);
    if (!n) co_return n.error();
    if (*n != 0) co_return Error("more than " + std::to_string(size) + " bytes");
    // The source has stopped reading by now, so the end may find the stream gone.
    (void)co_await bi->send.finish();
  }
  co_return ok();
}

// What each side's streams hold, for a stall's failure message.
asio::awaitable<std::string> describe(std::shared_ptr<EndpointCore> core) {
  auto body = [core]() -> asio::awaitable<std::string> {
    std::ostringstream out;
    for (auto& c : core->conns) {
      out << (c->server ? "server" : "client") << " conn: unread " << c->unread << ", send_held " << c->send_held
          << ", max_data_left " << ngtcp2_conn_get_max_data_left(c->conn) << ", cwnd_left "
          << ngtcp2_conn_get_cwnd_left(c->conn) << ", send_queue " << c->send_queue.size() << "\n";
      for (auto& [id, s] : c->streams) {
        out << "  stream " << id << ": queued " << s->queued << " sent " << s->sent << " acked " << s->acked
            << " fin " << s->fin_queued << s->fin_sent << " in_queue " << s->in_send_queue << " buffered "
            << s->buffered() << " eof " << s->eof << " stopped " << s->stopped << " stopped_by_peer " << s->stopped_by_peer << " data_left "
            << ngtcp2_conn_get_max_stream_data_left(c->conn, id) << "\n";
      }
    }
    co_return out.str();
  };
  auto text = co_await asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
  co_return text;
}

// Reads `pieces` streams of `size` bytes each, keeping `in_flight` of them asked for at
// once and taking them in order, as a file is read in sized pieces.
asio::awaitable<Status> read_pieces(Connection conn, int pieces, uint64_t size, size_t in_flight, uint64_t seed,
                                    Reader how, std::shared_ptr<Progress> p) {
  auto ex = co_await asio::this_coro::executor;
  std::deque<std::future<Status>> queue;
  int asked = 0;
  while (asked < pieces || !queue.empty()) {
    while (asked < pieces && queue.size() < in_flight) {
      queue.push_back(asio::co_spawn(ex, fetch(conn, size, seed * 1000 + asked, how),
                                     asio::use_future));
      ++asked;
    }
    while (queue.front().wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto st = queue.front().get();
    queue.pop_front();
    if (!st) co_return st;
    p->got += how == Reader::StopHalf ? size / 2 : size;
  }
  p->done = true;
  co_return ok();
}

TEST(ManyStreams, EveryStreamFinishesWhateverTheOthersDo) {
  struct Case {
    const char* name;
    TransportConfig::Congestion congestion;
    int readers;      // at once, each with its own
    int pieces;       // streams, one after another,
    uint64_t size;    // of this many bytes,
    size_t in_flight; // this many asked for ahead
    int lose_every;   // of the datagrams each side receives, 0: none
  };
  constexpr uint64_t kMiB = 1 << 20;
  const Case cases[] = {
      {"large streams", TransportConfig::Congestion::Bbr2, 12, 1, 4 * kMiB, 1, 0},
      {"pieces", TransportConfig::Congestion::Reno, 9, 8, kMiB, 4, 0},
      {"large streams, losses", TransportConfig::Congestion::Reno, 12, 1, 4 * kMiB, 1, 97},
      {"pieces, losses", TransportConfig::Congestion::Bbr2, 9, 8, kMiB, 4, 97},
      // Pieces asked for ahead hold about three connection windows unread while each
      // reader waits on the piece it reads.
      {"many pieces ahead", TransportConfig::Congestion::Bbr2, 10, 8, kMiB, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    TransportConfig transport;
    transport.congestion = c.congestion;
    auto server = *Endpoint::builder().alpn("test/source/1", source).transport(transport).bind_addr(kLoopback).bind(rt.ex());
    auto client = *Endpoint::builder().transport(transport).bind_addr(kLoopback).bind(rt.ex());
    auto conn = rt.run(client->connect(EndpointAddr{server->id(), {}, {server->local_addr()}}, "test/source/1"));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    if (c.lose_every > 0) {
      for (auto& ep : {client, server}) {
        auto core = ep->core();
        auto set = [core, every = c.lose_every]() -> asio::awaitable<void> {
          core->lose_received = [every, n = 0](const uint8_t*, size_t) mutable { return ++n % every == 0; };
          co_return;
        };
        auto f = asio::co_spawn(core->strand, std::move(set), asio::use_future);
        f.get();
      }
    }
    std::vector<std::shared_ptr<Progress>> progress;
    std::vector<std::future<Status>> results;
    for (int i = 0; i < c.readers; ++i) {
      auto how = static_cast<Reader>(i % 3);
      progress.push_back(std::make_shared<Progress>());
      results.push_back(asio::co_spawn(rt.ex(), read_pieces(*conn, c.pieces, c.size, c.in_flight, i, how, progress.back()),
                                       asio::use_future));
    }
    // A hang detector, not a timing check: the streams take seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool stalled = false;
    for (auto& f : results) {
      if (f.wait_until(deadline) != std::future_status::ready) stalled = true;
    }
    if (stalled) {
      std::ostringstream out;
      for (int i = 0; i < c.readers; ++i) {
        out << "reader " << i << " (" << i % 3 << "): " << progress[i]->got << (progress[i]->done ? " done" : "") << "\n";
      }
      auto state = [&](std::shared_ptr<EndpointCore> core) {
        auto f = asio::co_spawn(rt.ex(), describe(core), asio::use_future);
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : "(strand stuck)\n";
      };
      ADD_FAILURE() << "streams stalled:\n" << out.str() << state(client->core()) << state(server->core());
      client->close();
      server->close();
      for (auto& f : results) f.wait();
      return;
    }
    for (int i = 0; i < c.readers; ++i) {
      auto st = results[i].get();
      EXPECT_TRUE(st.ok()) << "reader " << i << ": " << st.error().to_string();
    }
  }
}

}  // namespace
}  // namespace kv::p2p
