#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/test_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kv::p2p {
namespace KV_UNITY_ID {

const SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

using test_support::Runtime;

asio::awaitable<void> echo_stream(std::shared_ptr<BiStream> s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->recv.read(buf);
    if (!n || *n == 0) break;
    if (!co_await s->send.write_all(std::span<const uint8_t>(buf.data(), *n))) co_return;
  }
  (void)co_await s->send.finish();
}

// Echoes every stream of every connection back.
asio::awaitable<void> echo(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto s = std::make_shared<BiStream>(std::move(*bi));
    asio::co_spawn(ex, echo_stream(s), asio::detached);
  }
}

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7) >> 3);
  return v;
}

asio::awaitable<Status> echo_once(Connection conn, size_t bytes, int seed) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return bi.error();
  auto data = pattern(bytes, seed);
  // The writer runs beside the reader, as a peer that echoes as it reads needs.
  auto done = std::make_shared<std::optional<Status>>();
  auto send = std::make_shared<SendStream>(std::move(bi->send));
  auto writer = [](std::shared_ptr<SendStream> send, std::vector<uint8_t> d,
                   std::shared_ptr<std::optional<Status>> done) -> asio::awaitable<void> {
    auto st = co_await send->write_all(d);
    if (st) st = co_await send->finish();
    done->emplace(st);
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writer(send, data, done), asio::detached);
  auto back = co_await bi->recv.read_to_end(bytes + 1);
  while (!done->has_value()) {
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  auto st = **done;
  if (!st) co_return st;
  if (!back) co_return back.error();
  if (back->size() != bytes || (bytes > 0 && std::memcmp(back->data(), data.data(), bytes) != 0)) {
    co_return Error("echo differs");
  }
  co_return ok();
}

struct Pair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
};

Pair make_pair(Runtime& rt, TransportConfig server_transport = {}) {
  auto server = Endpoint::builder().alpn("test/echo/1", echo).transport(server_transport).bind_addr(kLoopback).bind(rt.ex());
  auto client = Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());
  EXPECT_TRUE(server.ok() && client.ok());
  return {*server, *client};
}

EndpointAddr direct(const Endpoint& e) { return EndpointAddr{e.id(), {}, {e.local_addr()}}; }

// Runs `f` on the endpoint's strand, where its inner state lives, and gives its value.
template <class F>
auto on_strand_of(Endpoint& ep, F f) -> asio::awaitable<decltype(f(*ep.core()))> {
  auto core = ep.core();
  // Named before it is awaited: g++ 12 may destroy a closure temporary of a co_await twice.
  auto body = [core, f]() -> asio::awaitable<decltype(f(*core))> { co_return f(*core); };
  auto result = co_await asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
  co_return result;
}

TEST(Endpoint, ConcurrentStreamsEchoIntactAndPeerIdsAreAuthenticated) {
  Runtime rt;
  // The echoing side's streams share a send budget of a few packets.
  TransportConfig narrow;
  narrow.connection_send_buffer = 200'000;
  auto [server, client] = make_pair(rt, narrow);
  auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ(conn->remote_id(), server->id());
  EXPECT_EQ(conn->alpn(), "test/echo/1");
  // Both sides prefer AES-128-GCM.
  EXPECT_EQ(rt.run(on_strand_of(*client, [](EndpointCore& core) {
              return gnutls_cipher_get((*core.conns.begin())->tls);
            })),
            GNUTLS_CIPHER_AES_128_GCM);
  // More streams than the peer's limit of 128 at once, of mixed sizes (0 bytes included).
  auto results = rt.run([](Connection c) -> asio::awaitable<std::vector<Status>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<Status>> fs;
    for (int i = 0; i < 150; ++i) {
      size_t bytes = i % 10 == 0 ? 0 : (i % 3 == 0 ? 300'000 : 4'000 + i);
      fs.push_back(asio::co_spawn(ex, echo_once(c, bytes, i), asio::use_future));
    }
    std::vector<Status> out;
    for (auto& f : fs) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      out.push_back(f.get());
    }
    co_return out;
  }(*conn));
  for (auto& r : results) EXPECT_TRUE(r.ok()) << r.error().to_string();
  auto info = client->remote_info(server->id());
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->addrs.size(), 1u);
  EXPECT_FALSE(info->addrs[0].inactive);
  EXPECT_FALSE(client->remote_info(client->id()).has_value());
}

// Larger than the stream window and the send buffer, so both flow control and acks drive it;
// then with the echoing side's send buffer smaller than a packet and than a buffer chunk,
// so its writer waits for acknowledgements again and again.
TEST(Endpoint, LargeStreamEchoesIntact) {
  struct Case {
    uint64_t send_buffer;  // 0: the default
    std::vector<size_t> sizes;
  };
  for (const auto& c : {Case{0, {10, 100'000, 6'000'000}}, Case{3'000, {10, 300'000}}, Case{100'000, {1'000'000}}}) {
    Runtime rt;
    TransportConfig transport;
    if (c.send_buffer) transport.stream_send_buffer = c.send_buffer;
    auto [server, client] = make_pair(rt, transport);
    auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
    ASSERT_TRUE(conn.ok());
    for (size_t n : c.sizes) {
      auto st = rt.run(echo_once(*conn, n, 1));
      EXPECT_TRUE(st.ok()) << c.send_buffer << " " << n << st.error().to_string();
    }
  }
}

// Waits until `pred` holds on the endpoint's strand, looking again every millisecond.
template <class F>
asio::awaitable<bool> until(Endpoint& ep, F pred) {
  auto ex = co_await asio::this_coro::executor;
  while (!co_await on_strand_of(ep, pred)) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

uint64_t unread_of(EndpointCore& core) {
  uint64_t n = 0;
  for (auto& c : core.conns) n += c->unread;
  return n;
}

// Streams whose first byte is 'h' are held and never read; the others are echoed.
struct Holder {
  std::mutex mu;
  std::vector<BiStream> held;
  void release() {
    std::lock_guard lock(mu);
    held.clear();
  }
};

asio::awaitable<void> hold_or_echo(Connection conn, std::shared_ptr<Holder> holder) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto s = std::make_shared<BiStream>(std::move(*bi));
    asio::co_spawn(ex, [](std::shared_ptr<BiStream> s, std::shared_ptr<Holder> holder) -> asio::awaitable<void> {
      uint8_t first = 0;
      if (!co_await s->recv.read_exact(std::span<uint8_t>(&first, 1))) co_return;
      if (first == 'h') {
        std::lock_guard lock(holder->mu);
        holder->held.push_back(std::move(*s));
        co_return;
      }
      if (!co_await s->send.write_all(std::span<const uint8_t>(&first, 1))) co_return;
      co_await echo_stream(s);
    }(s, holder), asio::detached);
  }
}

// Streams nobody reads must not hold up the connection's other streams, not even ones
// opened afterwards: neither the data they hold at the reader, many connection windows
// of it, nor what their writers have queued beyond their windows at the sender, more
// than the sender's whole budget. Each held stream keeps no more than its own window.
TEST(Endpoint, StreamsLeftUnreadNeverStallTheOthers) {
  constexpr uint64_t kWindow = 1 << 20;
  for (int held_streams : {4, 80}) {
    SCOPED_TRACE(held_streams);
    Runtime rt;
    TransportConfig transport;
    transport.stream_window = kWindow;
    transport.max_stream_window = kWindow;
    transport.connection_window = kWindow;
    transport.max_connection_window = kWindow;
    auto holder = std::make_shared<Holder>();
    auto server = *Endpoint::builder()
                       .alpn("test/hold/1", [holder](Connection conn) { return hold_or_echo(conn, holder); })
                       .transport(transport)
                       .bind_addr(kLoopback)
                       .bind(rt.ex());
    auto client = *Endpoint::builder().transport(transport).bind_addr(kLoopback).bind(rt.ex());
    auto conn = rt.run(client->connect(direct(*server), "test/hold/1"));
    ASSERT_TRUE(conn.ok());
    // Each held stream is given two windows to send; it can only ever send one. The
    // writers that get it all queued keep their streams open in `sending`.
    auto sending = std::make_shared<Holder>();
    for (int i = 0; i < held_streams; ++i) {
      asio::co_spawn(rt.ex(), [](Connection conn, std::shared_ptr<Holder> sending) -> asio::awaitable<void> {
        auto bi = co_await conn.open_bi();
        if (!bi) co_return;
        std::vector<uint8_t> data(2 * kWindow, 'h');
        if (!co_await bi->send.write_all(data)) co_return;
        std::lock_guard lock(sending->mu);
        sending->held.push_back(std::move(*bi));
      }(*conn, sending), asio::detached);
    }
    const uint64_t held_unread = held_streams * (kWindow - 1);  // the first bytes were read
    rt.run(until(*server, [&](EndpointCore& core) { return unread_of(core) == held_unread; }));
    // A stream opened after them, read as it arrives, carries many windows' worth.
    auto st = rt.run(echo_once(*conn, 6 * kWindow, 3));
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(rt.run(on_strand_of(*server, [](EndpointCore& core) { return unread_of(core); })), held_unread);
    holder->release();
    rt.run(until(*server, [](EndpointCore& core) { return unread_of(core) == 0; }));
    sending->release();
  }
}

TEST(Endpoint, HandshakeRefusals) {
  Runtime rt;
  auto [server, client] = make_pair(rt);
  struct Case {
    const char* name;
    EndpointAddr addr;
    std::string alpn;
    std::string error_has;
  };
  EndpointAddr wrong_id = direct(*server);
  wrong_id.id = SecretKey::generate().public_key();
  std::vector<Case> cases = {
      {"wrong id", wrong_id, "test/echo/1", "not the dialled " + wrong_id.id.to_hex()},
      {"wrong protocol", direct(*server), "test/other/1", "does not serve protocol \"test/other/1\""},
      {"no address", EndpointAddr{server->id(), {}, {}}, "test/echo/1", "no address to reach"},
  };
  for (auto& c : cases) {
    auto conn = rt.run(client->connect(c.addr, c.alpn));
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_NE(conn.error().to_string().find(c.error_has), std::string::npos) << c.name << ": " << conn.error().to_string();
  }
}

TEST(Endpoint, CloseCodeAndReasonReachThePeer) {
  Runtime rt;
  std::promise<Connection> accepted;
  auto server = Endpoint::builder()
                    .alpn("test/hold/1",
                          [&](Connection c) -> asio::awaitable<void> {
                            accepted.set_value(c);
                            co_await c.closed();
                          })
                    .bind_addr(kLoopback)
                    .bind(rt.ex());
  auto client = Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());
  auto conn = rt.run((*client)->connect(direct(**server), "test/hold/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto server_side = accepted.get_future().get();
  EXPECT_EQ(server_side.remote_id(), (*client)->id());
  EXPECT_FALSE(server_side.is_closed());
  server_side.close(4, "removed from this computer");
  EXPECT_TRUE(server_side.is_closed());  // at once, before the peer answers
  auto reason = rt.run(conn->closed());
  EXPECT_EQ(reason.kind, CloseReason::Kind::Application);
  EXPECT_EQ(reason.code, 4u);
  EXPECT_EQ(reason.reason, "removed from this computer");
  EXPECT_TRUE(conn->is_closed());
  ASSERT_TRUE(conn->close_reason().has_value());
  EXPECT_EQ(conn->close_reason()->code, 4u);
  auto bi = rt.run(conn->open_bi());
  EXPECT_FALSE(bi.ok());
}

TEST(Endpoint, CloseOnAThreadThatRunsItsStrandIsDoneThereAndThen) {
  // One thread runs everything: a close there that waited for the strand's turn would
  // wait for itself, and return with nothing closed.
  Runtime rt(1);
  auto server = Endpoint::builder().alpn("test/echo/1", echo).bind_addr(kLoopback).bind(rt.ex());
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* where;
    bool on_strand;
  };
  for (const Case c : {Case{"a handler of its executor", false}, Case{"a handler on its strand", true}}) {
    SCOPED_TRACE(c.where);
    auto client = Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());
    ASSERT_TRUE(client.ok());
    auto conn = rt.run((*client)->connect(direct(**server), "test/echo/1"));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    std::promise<bool> closed;
    auto close = [&] {
      (*client)->close();
      closed.set_value(conn->is_closed());
    };
    if (c.on_strand) {
      asio::post((*client)->core()->strand, close);
    } else {
      asio::post(rt.ex(), close);
    }
    EXPECT_TRUE(closed.get_future().get());
  }
  (*server)->close();
}

TEST(Endpoint, EndOfStreamIsToldFromReset) {
  Runtime rt;
  auto server = Endpoint::builder()
                    .alpn("test/reset/1",
                          [](Connection c) -> asio::awaitable<void> {
                            for (;;) {
                              auto bi = co_await c.accept_bi();
                              if (!bi) co_return;
                              uint8_t cmd = 0;
                              if (!co_await bi->recv.read_exact(std::span<uint8_t>(&cmd, 1))) continue;
                              (void)co_await bi->send.write_all("partial");
                              if (cmd == 'r') {
                                bi->send.reset(7);
                              } else {
                                (void)co_await bi->send.finish();
                              }
                              co_await bi->recv.read_to_end(10);
                            }
                          })
                    .bind_addr(kLoopback)
                    .bind(rt.ex());
  auto client = Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());
  auto conn = rt.run((*client)->connect(direct(**server), "test/reset/1"));
  ASSERT_TRUE(conn.ok());
  // Read by copies and by pieces taken out of the stream.
  auto outcome = [&](char cmd, bool pieces) {
    return rt.run([](Connection c, char cmd, bool by_pieces) -> asio::awaitable<std::string> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return bi.error().to_string();
      (void)co_await bi->send.write_all(std::string_view(&cmd, 1));
      (void)co_await bi->send.finish();
      std::string got;
      RecvPieces pieces;
      for (;;) {
        std::array<uint8_t, 64> buf;
        // Each co_await into a named local of its own: g++ 12 mishandles them in a ?: expression.
        Result<size_t> n = size_t{0};
        if (by_pieces) {
          n = co_await bi->recv.read_pieces(pieces);
        } else {
          n = co_await bi->recv.read(buf);
        }
        if (!n) co_return got + "|" + n.error().to_string();
        if (*n == 0) co_return got + "|eof";
        if (!by_pieces) got.append(reinterpret_cast<char*>(buf.data()), *n);
        for (size_t i = 0; by_pieces && i < pieces.count(); ++i) {
          got.append(reinterpret_cast<const char*>(pieces[i].data()), pieces[i].size());
        }
      }
    }(*conn, cmd, pieces));
  };
  for (bool pieces : {false, true}) {
    EXPECT_EQ(outcome('f', pieces), "partial|eof");
    std::string reset = outcome('r', pieces);
    EXPECT_TRUE(reset.ends_with("|stream reset by peer (code 7)")) << reset;
  }
}

// Keeps the promise of each stream's first byte once nothing more could reach its peer;
// a stream whose first byte is 'f' is answered and finished, and dropped before that.
asio::awaitable<void> tell_ended(Connection c, std::map<char, std::promise<void>>* ended) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    auto watch = [](std::unique_ptr<BiStream> s, std::map<char, std::promise<void>>* ended) -> asio::awaitable<void> {
      char cmd = 0;
      if (!co_await s->recv.read_exact(std::span(reinterpret_cast<uint8_t*>(&cmd), 1))) co_return;
      auto done = s->send.ended();
      if (cmd == 'f') {
        (void)co_await s->send.write_all("answer");
        (void)co_await s->send.finish();
        s.reset();
      }
      co_await std::move(done);
      ended->at(cmd).set_value();
    };
    asio::co_spawn(ex, watch(std::make_unique<BiStream>(std::move(*bi)), ended), asio::detached);
  }
}

// A stream's sender learns when nothing more it writes could reach the peer: the peer
// stopped reading, had the whole stream (awaited after the sender's handle is gone), or
// its connection closed; not while the peer still waits for what may come.
TEST(Endpoint, ASenderLearnsWhenNothingMoreCanReachThePeer) {
  // Each stream's first byte says what its peer does: it waits, stops reading, or reads
  // the whole answer.
  std::map<char, std::promise<void>> ended;
  for (char c : {'w', 's', 'f'}) ended[c];
  Runtime rt;
  auto server = Endpoint::builder()
                    .alpn("test/ended/1", [&ended](Connection c) { return tell_ended(std::move(c), &ended); })
                    .bind_addr(kLoopback)
                    .bind(rt.ex());
  auto client = Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());
  auto conn = rt.run((*client)->connect(direct(**server), "test/ended/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto ask = [&](char cmd) {
    return rt.run([](Connection c, char cmd) -> asio::awaitable<Result<BiStream>> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return bi.error();
      (void)co_await bi->send.write_all(std::string_view(&cmd, 1));
      (void)co_await bi->send.finish();
      co_return std::move(*bi);
    }(*conn, cmd));
  };
  auto waits = ask('w');
  ASSERT_TRUE(waits.ok());
  ASSERT_TRUE(ask('s').ok());  // dropped at once: it reads nothing
  auto whole = rt.run([](Connection c) -> asio::awaitable<Result<std::string>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return bi.error();
    (void)co_await bi->send.write_all(std::string_view("f"));
    (void)co_await bi->send.finish();
    co_return co_await bi->recv.read_to_end(100);
  }(*conn));
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(*whole, "answer");
  for (char c : {'s', 'f'})
    EXPECT_EQ(ended[c].get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << c;
  auto waiting = ended['w'].get_future();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  conn->close(0, "bye");
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Pieces taken out of a stream hold exactly its bytes in order, never more than asked
// for at once, whether the limit splits the stream's buffers or not, and after a read
// that took part of a buffer.
TEST(Endpoint, PiecesHoldTheStreamInOrder) {
  Runtime rt;
  auto [server, client] = make_pair(rt);
  auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
  ASSERT_TRUE(conn.ok());
  constexpr size_t kBytes = 300'000;
  for (size_t max : {SIZE_MAX, size_t{20'000}, size_t{BufferPool::kBufferBytes + 1}, size_t{999}}) {
    auto got = rt.run([](Connection c, size_t max) -> asio::awaitable<Result<std::vector<uint8_t>>> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return bi.error();
      auto data = pattern(kBytes, 3);
      auto st = co_await bi->send.write_all(data);
      if (st) st = co_await bi->send.finish();
      if (!st) co_return st.error();
      std::vector<uint8_t> out(10);
      if (auto first = co_await bi->recv.read_exact(out); !first) co_return first.error();
      RecvPieces pieces;
      for (;;) {
        auto n = co_await bi->recv.read_pieces(pieces, max);
        if (!n) co_return n.error();
        if (*n == 0) co_return out;
        if (*n > max) co_return Error("took " + std::to_string(*n) + " bytes");
        size_t sum = 0;
        for (size_t i = 0; i < pieces.count(); ++i) {
          out.insert(out.end(), pieces[i].begin(), pieces[i].end());
          sum += pieces[i].size();
        }
        if (sum != *n) co_return Error("pieces of " + std::to_string(sum) + " bytes for " + std::to_string(*n));
      }
    }(*conn, max));
    ASSERT_TRUE(got.ok()) << max << ": " << got.error().to_string();
    EXPECT_TRUE(*got == pattern(kBytes, 3)) << max;
  }
}

TEST(Endpoint, OpenWaitsForStreamCredit) {
  Runtime rt;
  TransportConfig narrow;
  narrow.max_concurrent_bidi_streams = 1;
  auto [server, client] = make_pair(rt, narrow);
  auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
  ASSERT_TRUE(conn.ok());
  // With one stream allowed at a time, each open waits for the previous stream to end.
  auto st = rt.run([](Connection c) -> asio::awaitable<Status> {
    for (int i = 0; i < 5; ++i) {
      if (auto st = co_await echo_once(c, 1000, i); !st) co_return st;
    }
    co_return ok();
  }(*conn));
  EXPECT_TRUE(st.ok()) << st.error().to_string();
}

TEST(Endpoint, PacketsOfAForgottenConnectionAreAnsweredWithStatelessReset) {
  Runtime rt;
  auto [server, client] = make_pair(rt);
  auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(rt.run(echo_once(*conn, 100, 1)).ok());
  // The server loses every connection without a word, as after a restart.
  std::promise<void> forgotten;
  asio::post(server->core()->strand, [core = server->core(), &forgotten] {
    auto all = core->conns;
    for (auto& c : all) c->end(CloseReason{CloseReason::Kind::EndpointClosed});
    forgotten.set_value();
  });
  forgotten.get_future().get();
  EXPECT_FALSE(rt.run(echo_once(*conn, 100, 2)).ok());
  auto reason = rt.run(conn->closed());
  EXPECT_EQ(reason.kind, CloseReason::Kind::Reset) << reason.to_string();
  EXPECT_EQ(reason.to_string(), "connection reset by peer");
}

// A server that answered the client's hello and then heard nothing more (its own side of
// the handshake gave up, as on a server swamped by strangers) never confirms the
// handshake: the dial fails at its handshake time-out, not at the idle time-out.
TEST(Endpoint, ADialThatIsNeverConfirmedFailsAtItsHandshakeTimeout) {
  Runtime rt;
  auto [server, unused] = make_pair(rt);
  rt.run(on_strand_of(*server, [](EndpointCore& core) {
    core.lose_received = [n = 0](const uint8_t*, size_t) mutable { return ++n > 1; };
    return true;
  }));
  TransportConfig quick;
  quick.handshake_timeout = std::chrono::seconds(1);
  quick.idle_timeout = std::chrono::minutes(10);
  auto client = *Endpoint::builder().bind_addr(kLoopback).transport(quick).bind(rt.ex());
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto dial = [](std::shared_ptr<Endpoint> from, EndpointAddr to,
                 std::shared_ptr<std::promise<std::string>> outcome) -> asio::awaitable<void> {
    auto conn = co_await from->connect(to, "test/echo/1");
    outcome->set_value(conn ? "connected" : conn.error().to_string());
  };
  asio::co_spawn(rt.ex(), dial(client, direct(*server), outcome), asio::detached);
  auto result = outcome->get_future();
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the dial outlived its handshake time-out";
    client->close();
  }
  EXPECT_NE(result.get().find("handshake timed out"), std::string::npos);
}

// Share-link recipients are strangers by design: what an endpoint knows of a peer goes
// with the peer's last connection, however many come and go.
TEST(Endpoint, WhatIsKnownOfAPeerGoesWithItsLastConnection) {
  Runtime rt;
  auto [server, client] = make_pair(rt);
  std::vector<EndpointId> peers;
  for (int i = 0; i < 20; ++i) {
    auto peer = *Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());  // a key of its own
    auto conn = rt.run(peer->connect(direct(*server), "test/echo/1"));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    ASSERT_TRUE(rt.run(echo_once(*conn, 10, i)).ok());
    auto info = server->remote_info(peer->id());
    ASSERT_TRUE(info) << "known while connected";
    EXPECT_FALSE(info->addrs.at(0).inactive);
    peers.push_back(peer->id());
    conn->close(0, "bye");
    peer->close();
  }
  auto known = [&] {
    size_t n = 0;
    for (auto& id : peers) n += server->remote_info(id).has_value();
    return n;
  };
  EXPECT_TRUE(test_support::eventually([&] { return known() == 0; }, std::chrono::seconds(20))) << known();
  std::lock_guard lock(server->core()->info_mu);
  EXPECT_TRUE(server->core()->peer_paths.empty());
}

// What the lookup said of a peer is listed (inactive) beside its connections' addresses,
// the newest answer in place of older ones, and only for the peers looked up last.
TEST(Endpoint, TheLookupsAnswersAreKeptForTheLastPeersOnly) {
  Runtime rt;
  auto [server, client] = make_pair(rt);
  auto core = client->core();
  auto addrs_of = [&](const EndpointId& id) {
    std::map<std::string, bool> out;  // address: inactive
    if (auto info = client->remote_info(id)) {
      for (auto& a : info->addrs) out[a.addr] = a.inactive;
    }
    return out;
  };
  const SocketAddr elsewhere(asio::ip::make_address("127.0.0.1"), 9);
  // The server as the lookup might tell of it: where it is, and a place it left.
  core->note_found(EndpointAddr{server->id(), {"https://relay.test/"}, {elsewhere}});
  auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  const std::string here = to_string(server->local_addr());
  using Known = std::map<std::string, bool>;
  EXPECT_EQ(addrs_of(server->id()),
            (Known{{here, false}, {to_string(elsewhere), true}, {"https://relay.test/", true}}));
  // A newer answer replaces the older; the live address stays whatever the lookup says.
  core->note_found(EndpointAddr{server->id(), {}, {server->local_addr()}});
  EXPECT_EQ(addrs_of(server->id()), (Known{{here, false}}));

  // Answers for many other peers push out the oldest answers, but not what is connected.
  std::vector<EndpointId> others;
  for (size_t i = 0; i < EndpointCore::kMaxFoundPeers + 10; ++i) {
    others.push_back(SecretKey::generate().public_key());
    core->note_found(EndpointAddr{others.back(), {"https://relay.test/"}, {}});
  }
  EXPECT_TRUE(addrs_of(others.front()).empty());
  EXPECT_EQ(addrs_of(others.back()), (Known{{"https://relay.test/", true}}));
  EXPECT_EQ(addrs_of(server->id()), (Known{{here, false}}));
  {
    std::lock_guard lock(core->info_mu);
    EXPECT_EQ(core->peer_paths.size(), EndpointCore::kMaxFoundPeers + 1);
  }
  conn->close(0, "bye");
}

// A connection closing here answers a peer that missed its close packet, and sends it a
// few times at most, however many packets come meanwhile.
TEST(Endpoint, AClosingConnectionAnswersAFewPacketsAndNoMore) {
  Runtime rt;
  auto [server, client] = make_pair(rt);
  auto conn = rt.run(client->connect(direct(*server), "test/echo/1"));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(rt.run(echo_once(*conn, 100, 1)).ok());
  // The server keeps what reaches it from now on, and takes none of it in.
  std::mutex mu;
  std::vector<std::string> received;
  bool marked = false;
  rt.run(on_strand_of(*server, [&](EndpointCore& core) {
    core.lose_received = [&](const uint8_t* data, size_t len) {
      std::lock_guard lock(mu);
      received.emplace_back(reinterpret_cast<const char*>(data), len);
      marked = marked || received.back() == "marker";
      return true;
    };
    return true;
  }));
  // The client closes, and a hundred packets of that connection reach it while it closes.
  const std::string close_packet = rt.run(on_strand_of(*client, [](EndpointCore& core) {
    auto c = *core.conns.begin();
    c->close_app(0, "bye");
    const std::string cid = c->cids.front();
    for (int i = 0; i < 100; ++i) {
      std::string packet(1200, char(i));
      packet[0] = 0x40;
      packet.replace(1, cid.size(), cid);
      core.on_datagram(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), c->remote);
    }
    return std::string(c->close_packet.begin(), c->close_packet.end());
  }));
  ASSERT_FALSE(close_packet.empty());
  // What the client sent is in the server's socket before this marker.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto to = server->local_addr();
  ::sendto(fd, "marker", 6, 0, reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
  ::close(fd);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::lock_guard lock(mu);
        return marked;
      },
      std::chrono::seconds(20)));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(received.begin(), received.end(), close_packet), 1 + ConnCore::kClosingAnswers);
}

// A burst's buffers are kept while they are reused, and freed once they lie idle for
// a whole trim period; odd-sized buffers are never kept.
TEST(BufferPool, KeepsWhatIsReusedAndTrimsWhatLiesIdle) {
  BufferPool pool;
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(pool.take());
  burst.push_back(pool.take(BufferPool::kBufferBytes + 1));
  for (auto& b : burst) {
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), BufferPool::kBufferBytes);
    b.push_back(1);
    pool.give(std::move(b));
  }
  EXPECT_EQ(pool.size(), 100u);
  auto reused = pool.take();
  EXPECT_TRUE(reused.empty());
  pool.give(std::move(reused));
  // Steady traffic of one buffer at a time: the other 99 lie idle.
  for (size_t i = 0; i < 2 * BufferPool::kTrimEvery; ++i) pool.give(pool.take());
  EXPECT_LE(pool.size(), 1u);
}

// Waiters resume after `notify` has returned, never inside it (its callers are in the
// middle of changing a connection's state), each exactly once; a waiter still parked
// when its signal goes away is cleaned up with the runtime.
TEST(Signal, WakesEveryWaiterOnceAndOnlyAfterNotifyReturns) {
  asio::io_context io;
  Strand strand(io.get_executor());
  Signal signal;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await signal.wait();
    ++woken;
  };
  EXPECT_FALSE(signal.notify());
  for (int i = 0; i < 3; ++i) asio::co_spawn(strand, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(signal.notify());
  EXPECT_EQ(woken, 0);
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(signal.notify());

  auto parked = std::make_unique<Signal>();
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> { co_await parked->wait(); ++woken; }, asio::detached);
  io.restart();
  io.poll();
  parked.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace kv::p2p
