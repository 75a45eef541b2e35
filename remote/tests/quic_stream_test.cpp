#include "remote/src/quic_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remote/src/protocol/exchange.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/message_io.h"

namespace kv::remote {
namespace KV_UNITY_ID {

// Answers each stream's frame with the same body and "!" behind it.
asio::awaitable<void> answer(std::shared_ptr<QuicStream> s) {
  auto body = co_await protocol::read_frame(*s);
  std::string reply = body ? std::string(body->begin(), body->end()) + "!" : "error: " + body.error().to_string();
  (void)co_await protocol::write_frame(*s, reply);
  (void)co_await s->finish();
}

asio::awaitable<void> serve(p2p::Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, answer(std::make_shared<QuicStream>(std::move(*bi))), asio::detached);
  }
}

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
  if (!back) co_return "read: " + back.error().to_string();
  co_return std::string(back->begin(), back->end());
}

// Answers each backup_write at once, as a server does that refuses the piece or holds
// another length of the file, and leaves its raw bytes unread.
asio::awaitable<void> answer_early(std::shared_ptr<QuicStream> s) {
  auto request = co_await protocol::read_message<protocol::Request>(*s);
  const auto* w = request ? request->get_if<protocol::Request::BackupWrite>() : nullptr;
  protocol::Response answer = protocol::error_answer(Error("unexpected request"));
  if (w && w->sha256 == "refused") answer = protocol::error_answer(Error("this file is already being sent"));
  if (w && w->sha256 == "elsewhere") answer = protocol::Response::BackupStatus{5, std::nullopt};
  (void)co_await protocol::write_message(*s, answer);
  (void)co_await s->finish();
}

asio::awaitable<void> serve_early(p2p::Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, answer_early(std::make_shared<QuicStream>(std::move(*bi))), asio::detached);
  }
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

  // An answer given before the raw bytes were read reaches the requester, not the
  // transport's "stopped" that its unfinished write ends with.
  auto early = *p2p::Endpoint::builder().alpn("tarvolk/files/1", serve_early).bind_addr(lo).bind(io.get_executor());
  auto conn2 = run(client->connect(p2p::EndpointAddr{early->id(), {}, {early->local_addr()}}, "tarvolk/files/1"));
  ASSERT_TRUE(conn2.ok()) << conn2.error().to_string();
  const std::vector<uint8_t> piece(16 << 20, 7);
  struct Case {
    const char* sha;
    std::string outcome;
  } cases[] = {{"refused", "error: this file is already being sent"},
               {"elsewhere", R"({"kind":"backup_status","received":5,"done":null})"}};
  for (const auto& c : cases) {
    auto ask = [](p2p::Connection conn, std::string sha, std::span<const uint8_t> raw) -> asio::awaitable<std::string> {
      auto s = co_await open_stream(conn);
      if (!s) co_return "open: " + s.error().to_string();
      const protocol::Request request = protocol::Request::BackupWrite{"D", sha, 0, raw.size()};
      auto r = co_await protocol::exchange(**s, request, raw);
      co_return r ? protocol::to_json(*r) : "error: " + r.error().to_string();
    };
    EXPECT_EQ(run(ask(*conn2, c.sha, piece)), c.outcome) << c.sha;
  }
  conn2->close(0, "bye");
  early->close();
  client->close();
  server->close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kv::remote
