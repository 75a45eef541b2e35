/*
 * Sends protocol frames over streams of a peer connection between two endpoints on loopback, in
 * one process. For each exchange the client opens a stream, writes one frame, finishes, and reads
 * one frame back, while the server accepts streams in a loop and answers each in a coroutine of
 * its own. Two threads run the io_context, so the test's own thread can block on futures.
 */
#include "remote/src/quic_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remote/src/protocol/framing.h"

namespace kv::remote {
namespace KV_UNITY_ID {

// Answers each stream's frame with the same body and "!" behind it.
asio::awaitable<void> answer(std::shared_ptr<QuicStream> s) {
  auto body = co_await protocol::read_frame(*s);
  // A failed read becomes the reply's text, so the client can see why the server refused a frame.
  std::string reply = body ? std::string(body->begin(), body->end()) + "!" : "error: " + body.error().to_string();
  (void)co_await protocol::write_frame(*s, reply);
  (void)co_await s->finish();
}

asio::awaitable<void> serve(p2p::Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    // The coroutine's parameter owns the stream, which therefore lives until the answer is
    // written, while the loop goes on to accept the next one.
    asio::co_spawn(ex, answer(std::make_shared<QuicStream>(std::move(*bi))), asio::detached);
  }
}

// With raw_length the body goes out as it stands, without write_frame: the bytes 00 40 00 01 are
// then read as the length 0x400001, which is 4194305.
asio::awaitable<std::string> exchange(p2p::Connection conn, std::string body, bool raw_length) {
  auto s = co_await open_stream(conn);
  if (!s) co_return s.error().to_string();
  if (raw_length) {
    // Only the length of a frame too large to accept.
    (void)co_await (*s)->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  } else {
    (void)co_await protocol::write_frame(**s, body);
  }
  (void)co_await (*s)->finish();
  auto back = co_await protocol::read_frame(**s);
  // "read: " marks a failure on this side, unlike the "error: " that the server puts in its reply.
  if (!back) co_return "read: " + back.error().to_string();
  co_return std::string(back->begin(), back->end());
}

TEST(QuicStream, ProtocolFramesTravelOnPeerStreams) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  p2p::SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  auto server = *p2p::Endpoint::builder().alpn("tarvolk/files/1", serve).bind_addr(lo).bind(io.get_executor());
  auto client = *p2p::Endpoint::builder().bind_addr(lo).bind(io.get_executor());
  auto run = [&](auto a) {
    using T = typename decltype(a)::value_type;
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, [out, a = std::move(a)]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(a)); },
                   asio::use_future)
        .get();
    return std::move(**out);
  };
  auto conn = run(client->connect(p2p::EndpointAddr{server->id(), {}, {server->local_addr()}}, "tarvolk/files/1"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ(run(exchange(*conn, "hello", false)), "hello!");
  std::string largest(protocol::kMaxMessageBytes - 1, 'x');  // the answer adds one byte
  EXPECT_EQ(run(exchange(*conn, largest, false)), largest + "!");
  // The server refuses the announced length and answers with the refusal.
  EXPECT_EQ(run(exchange(*conn, std::string("\x00\x40\x00\x01", 4), true)),
            "error: message of 4194305 bytes is too large");
  conn->close(0, "bye");
  client->close();
  server->close();
  guard.reset();
  // Ends run() on both threads even if coroutines are still suspended; without it the joins could
  // wait on them.
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kv::remote
