/*
 * Checks the framing of messages, a four-byte length with the highest byte first and then the
 * body, through read_frame and write_frame. Most cases use an in-memory pipe, where one end is
 * written and often finished before the other is read; the last two use real sockets on the
 * loopback address. Cases that must observe a read still waiting spawn it on the context and step
 * that context by hand instead of using run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#define KV_HEAP_METER_DEFINE
#include "core/tests/heap_meter.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/pipe.h"
#include "remote/src/protocol/tcp_stream.h"
#include "remote/tests/run_util.h"

namespace kv::remote::protocol {
namespace KV_UNITY_ID {

using testing::run;

// Each cast keeps the low eight bits of the shifted value: 4194305 is 0x00400001 and gives the
// bytes 00 40 00 01.
std::vector<uint8_t> header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a peer puts on the stream, and what one read_frame makes of it.
struct FrameCase {
  const char* name;
  std::vector<uint8_t> wire;  // then the writer finishes
  std::string body;           // expected body, when `error` is empty
  std::string error;
  // A refused length consumes just the four header bytes, so whatever followed them is still
  // counted here.
  size_t left_unread;  // bytes still on the stream afterwards
};

// Takes a by value so that it can be extended and returned, and goes by b's size, so zero bytes
// inside b are kept.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::string& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Framing, ReadsOneFrameAndLeavesTheRestOnTheStream) {
  const std::string limit_body(kMaxMessageBytes, ' ');
  // The second frame's text is given its length, 6, because it starts with zero bytes and would
  // otherwise be taken as empty.
  const std::vector<FrameCase> cases = {
      {"plain", concat(header(2), "{}"), "{}", "", 0},
      {"raw bytes behind", concat(header(2), "{}RAW"), "{}", "", 3},
      {"second frame behind", concat(concat(header(2), "{}"), std::string("\0\0\0\2[]", 6)), "{}", "", 6},
      {"empty body", header(0), "", "", 0},
      {"exactly the limit", concat(header(kMaxMessageBytes), limit_body), limit_body, "", 0},
      {"one above the limit", concat(header(kMaxMessageBytes + 1), "{}"), "",
       "message of 4194305 bytes is too large", 2},
      {"5 MiB", concat(header(5 * 1024 * 1024), "xyz"), "", "message of 5242880 bytes is too large", 3},
      {"largest length", concat(header(0xffffffff), ""), "", "message of 4294967295 bytes is too large", 0},
      {"ends inside the header", {0, 0}, "", "the stream ended early", 0},
      {"ends before the header", {}, "", "the stream ended early", 0},
      {"ends inside the body", concat(header(10), "{\"a\":"), "", "the stream ended early", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [writer, reader] = make_pipe(ctx.get_executor());
    // The whole input is written before any reading starts, so the pipe has to buffer even the row
    // at the limit, 4 MiB and a header.
    ASSERT_TRUE(run(ctx, writer->write_all(c.wire)).ok());
    ASSERT_TRUE(run(ctx, writer->finish()).ok());
    auto got = run(ctx, read_frame(*reader));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.body);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
    EXPECT_EQ(reader->buffered(), c.left_unread);
  }
}

// The size limit belongs to read_frame alone: write_frame sends 5 MiB, which read_frame then
// refuses.
TEST(Framing, WritesLengthThenBodyWithoutTheReadingLimit) {
  asio::io_context ctx;
  auto [writer, reader] = make_pipe(ctx.get_executor());
  const std::string big(5 * 1024 * 1024, 'x');
  ASSERT_TRUE(run(ctx, write_frame(*writer, "{\"kind\":\"access_asked\"}")).ok());
  ASSERT_TRUE(run(ctx, write_frame(*writer, big)).ok());
  ASSERT_TRUE(run(ctx, writer->finish()).ok());

  // Four length bytes and the 23 characters of the first body, read raw so that the layout on the
  // wire is checked without read_frame.
  std::vector<uint8_t> head(4 + 23);
  ASSERT_TRUE(run(ctx, reader->read_exact(head)).ok());
  EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 4), header(23));
  EXPECT_EQ(std::string(head.begin() + 4, head.end()), "{\"kind\":\"access_asked\"}");
  auto refused = run(ctx, read_frame(*reader));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "message of 5242880 bytes is too large");
  // The refusal took the header and left all 5242880 body bytes in place.
  EXPECT_EQ(reader->buffered(), big.size());
}

TEST(Framing, WriteFailsWhenThePeerIsGone) {
  asio::io_context ctx;
  auto [writer, reader] = make_pipe(ctx.get_executor());
  // Dropping the reading end must make the write fail instead of letting it fill a buffer nobody
  // will read.
  reader.reset();
  auto s = run(ctx, write_frame(*writer, "{}"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "the peer stopped the stream");
}

// A writer dropped without finish gives a reset, unlike the early end that a finished but
// incomplete frame gives.
TEST(Framing, ADroppedWriterEndsTheReadWithAFailure) {
  asio::io_context ctx;
  auto [writer, reader] = make_pipe(ctx.get_executor());
  std::optional<Result<std::vector<char>>> got;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { got.emplace(co_await read_frame(*reader)); }, asio::detached);
  // Lets the reader run up to its wait for the header; poll returns once nothing is ready.
  ctx.poll();
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(run(ctx, writer->write_all(header(3))).ok());
  writer.reset();
  // A context that has run out of work stays stopped, and run would return at once without this.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().to_string(), "the stream was reset by the peer");
}

// A peer that announces the largest frame and then sends a trickle must not make
// the reader hold the whole announced size.
TEST(Framing, BodyBufferGrowsOnlyWithWhatArrived) {
  asio::io_context ctx;
  auto [writer, reader] = make_pipe(ctx.get_executor());
  std::optional<Result<std::vector<char>>> got;
  // Taken before the reader starts, so the peak below includes everything the read allocates.
  const size_t before = kv::testing::heap_mark();
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { got.emplace(co_await read_frame(*reader)); }, asio::detached);
  ASSERT_TRUE(run(ctx, writer->write_all(concat(header(kMaxMessageBytes), "0123456789"))).ok());
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(got.has_value());
  // The header announces 4 MiB but ten body bytes came, so a buffer sized from the header would
  // exceed this bound.
  EXPECT_LT(kv::testing::heap_peak() - before, size_t{512 * 1024});
  // Ten bytes are already there, so this completes the announced length exactly.
  const std::string rest(kMaxMessageBytes - 10, 'z');
  ASSERT_TRUE(run(ctx, writer->write_all(bytes_of(rest))).ok());
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(got.has_value() && got->ok());
  EXPECT_EQ((*got)->size(), kMaxMessageBytes);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->begin() + 10), "0123456789");
  // Growing step by step must not leave spare capacity in the body handed back.
  EXPECT_EQ((*got)->capacity(), kMaxMessageBytes);
}

TEST(Framing, TcpStreamCarriesFramesRawBytesAndTheEnd) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free port, which local_endpoint then reports.
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  std::optional<asio::ip::tcp::socket> accepted;
  acceptor.async_accept([&](asio::error_code ec, asio::ip::tcp::socket s) {
    ASSERT_FALSE(ec);
    accepted.emplace(std::move(s));
  });
  auto client = run(ctx, TcpStream::connect(endpoint));
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  // The client's connect can complete before the accept handler has run, so the context is stepped
  // until the socket is there or no work is left.
  while (!accepted && ctx.run_one() > 0) {
  }
  ASSERT_TRUE(accepted.has_value());
  TcpStream server(std::move(*accepted));

  ASSERT_TRUE(run(ctx, write_frame(**client, "{\"op\":\"list_drives\"}")).ok());
  ASSERT_TRUE(run(ctx, (*client)->write_all(bytes_of("raw"))).ok());
  ASSERT_TRUE(run(ctx, (*client)->finish()).ok());

  auto body = run(ctx, read_frame(server));
  ASSERT_TRUE(body.ok()) << body.error().to_string();
  EXPECT_EQ(std::string(body->begin(), body->end()), "{\"op\":\"list_drives\"}");
  std::vector<uint8_t> raw(3);
  ASSERT_TRUE(run(ctx, server.read_exact(raw)).ok());
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "raw");
  // After finish the server finds the end where a header should start, the same failure as on the
  // pipe.
  auto end = run(ctx, read_frame(server));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().to_string(), "the stream ended early");
}

TEST(Framing, TcpConnectFailureNamesThePlace) {
  asio::io_context ctx;
  // A port nobody listens on: bind one, then close it.
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read while the acceptor is still open, since the chosen port can't be asked for after close.
  const auto endpoint = acceptor.local_endpoint();
  acceptor.close();
  auto client = run(ctx, TcpStream::connect(endpoint));
  ASSERT_FALSE(client.ok());
  // The expected text ends with Linux's number for a refused connection, so it holds on that
  // platform.
  EXPECT_EQ(client.error().to_string(),
            "couldn't connect to 127.0.0.1 port " + std::to_string(endpoint.port()) +
                ": Connection refused (os error 111)");
}

}  // namespace
}  // namespace kv::remote::protocol
