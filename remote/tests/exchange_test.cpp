/*
 * Checks one request and its answer travelling over an in-memory pipe, and the raw bytes that may
 * follow either of them. A case makes a pipe, usually spawns an answerer coroutine on one end, and
 * then drives exchange on the other with run, both on the same io_context, so the two take turns
 * on one thread. Where an answer announces raw bytes, copy_raw takes them from the requester's end
 * after exchange has returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "remote/src/protocol/exchange.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/protocol/pipe.h"
#include "remote/tests/run_util.h"

namespace kv::remote::protocol {
namespace KV_UNITY_ID {

using testing::run;

// The view borrows the string's storage. A temporary made from a literal lives to the end of the
// full expression, so passing one inside a run call is long enough.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An answerer task on the other end of a pipe: reads one request, then does what the
// case asks. Unreadable requests get nothing, as on the servers.
void spawn_answerer(asio::io_context& ctx, std::unique_ptr<PipeEnd> end,
                    std::function<asio::awaitable<void>(PipeEnd&, const Request&)> answer) {
  // The lambda owns the pipe end, so the end goes away with the finished task.
  asio::co_spawn(
      ctx,
      [end = std::move(end), answer = std::move(answer)]() mutable -> asio::awaitable<void> {
        auto request = co_await read_message<Request>(*end);
        // When the request can't be read the task ends without finish, and dropping its end is
        // what the requester sees as a reset.
        if (request.ok()) co_await answer(*end, *request);
      },
      asio::detached);
}

// Arguments by reference: GCC 12 destroys a class temporary passed by value to a
// coroutine inside a co_await expression twice.
asio::awaitable<void> send(PipeEnd& end, const Response& answer, const std::string& raw) {
  (void)co_await write_message(end, answer);
  // The raw bytes follow the frame with no header of their own; the len inside the message is what
  // tells the reader how many to expect.
  if (!raw.empty()) (void)co_await end.write_all(bytes_of(raw));
  (void)co_await end.finish();
}

// Three outcomes of one exchange: a normal answer comes back as a value, an error answer becomes a
// failure carrying exactly its text, and silence becomes a stream failure.
TEST(Exchange, RequesterGetsTheAnswerOrTheErrorTextUnchanged) {
  asio::io_context ctx;
  {
    auto [requester, answerer] = make_pipe(ctx.get_executor());
    spawn_answerer(ctx, std::move(answerer), [](PipeEnd& end, const Request& r) -> asio::awaitable<void> {
      // Checks inside a coroutine use EXPECT, because ASSERT expands to a plain return, which a
      // coroutine may not contain.
      EXPECT_TRUE(r.is<Request::ListDrives>());
      const Response drives = Response::Drives{std::vector<RemoteDrive>{RemoteDrive{"D", 1, 2}}};
      co_await send(end, drives, "");
    });
    auto answer = run(ctx, exchange(*requester, Request::ListDrives{}));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    ASSERT_TRUE(answer->is<Response::Drives>());
    EXPECT_EQ(answer->get_if<Response::Drives>()->drives.at(0).name, "D");
  }
  {
    auto [requester, answerer] = make_pipe(ctx.get_executor());
    spawn_answerer(ctx, std::move(answerer), [](PipeEnd& end, const Request&) -> asio::awaitable<void> {
      const Response error = Response::Error{"this device isn't paired with this computer"};
      co_await send(end, error, "");
    });
    auto answer = run(ctx, exchange(*requester, Request::ListDir{"D", ""}));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), "this device isn't paired with this computer");
  }
  {
    // A request the answerer cannot read gets no answer at all.
    auto [requester, answerer] = make_pipe(ctx.get_executor());
    spawn_answerer(ctx, std::move(answerer), [](PipeEnd&, const Request&) -> asio::awaitable<void> {
      ADD_FAILURE() << "an unreadable request was answered";
      co_return;
    });
    // A share request is sent to an answerer that reads Request, whose tags don't include info, so
    // reading fails and the callback must not run.
    auto answer = run(ctx, exchange(*requester, ShareRequest::Info{"ID", "S", std::nullopt}));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), "the stream was reset by the peer");
  }
}

TEST(Exchange, BackupWriteSendsExactlyItsRawBytes) {
  asio::io_context ctx;
  auto [requester, answerer] = make_pipe(ctx.get_executor());
  // Kept because the owning pointer is moved into the answerer below; it is used only before that
  // move.
  PipeEnd* answerer_end = answerer.get();
  // No answerer is running yet, so this returns only because the mismatch of 5 and 4 is found
  // before sending and waiting.
  auto refused = run(ctx, exchange(*requester, Request::BackupWrite{"D", "s", 0, 5}, bytes_of("1234")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "the request announces 5 raw bytes but 4 were given");
  EXPECT_EQ(answerer_end->buffered(), 0u);
  // A request that announces no raw bytes must be given none, so even one is refused.
  auto stray = run(ctx, exchange(*requester, Request::ListDrives{}, bytes_of("x")));
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(answerer_end->buffered(), 0u);

  std::string received;
  spawn_answerer(ctx, std::move(answerer), [&](PipeEnd& end, const Request& r) -> asio::awaitable<void> {
    const auto* w = r.get_if<Request::BackupWrite>();
    EXPECT_NE(w, nullptr);
    std::vector<uint8_t> raw(w->len);
    EXPECT_TRUE((co_await end.read_exact(raw)).ok());
    received.assign(raw.begin(), raw.end());
    // Nothing may follow the five announced bytes.
    EXPECT_EQ(end.buffered(), 0u);
    const Response status = Response::BackupStatus{5, std::nullopt};
    co_await send(end, status, "");
  });
  auto answer = run(ctx, exchange(*requester, Request::BackupWrite{"D", "s", 0, 5}, bytes_of("12345")));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(received, "12345");
  EXPECT_EQ(answer->get_if<Response::BackupStatus>()->received, 5u);
}

// The raw length comes from the answer, while the stream may end sooner; each row compares what
// was copied with what was announced.
TEST(Exchange, RawBytesBehindAnAnswerAreCopiedInPiecesOrTheShortfallIsNamed) {
  struct Case {
    const char* name;
    std::string sent;  // raw bytes the answerer sends behind file_data {len 6}
    std::string copied;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"whole", "abcdef", "abcdef", ""},
      {"short", "abc", "abc", "connection ended after 3 of 6 bytes"},
      {"none", "", "", "connection ended after 0 of 6 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [requester, answerer] = make_pipe(ctx.get_executor());
    spawn_answerer(ctx, std::move(answerer), [&](PipeEnd& end, const Request&) -> asio::awaitable<void> {
      // Size 10 read from offset 4 leaves 6 bytes, although the request asks for up to 100.
      const Response data = Response::FileData{10, 4, 6};
      co_await send(end, data, c.sent);
    });
    auto answer = run(ctx, exchange(*requester, Request::Read{"D", "f", 4, 100}));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    std::string copied;
    std::vector<size_t> pieces;
    // With pieces of at most 4 bytes, the 6 bytes of the whole row need at least two calls of the
    // sink.
    auto s = run(ctx, copy_raw(*requester, answer->get_if<Response::FileData>()->len, 4,
                               [&](std::span<const uint8_t> b) -> Status {
                                 copied.append(b.begin(), b.end());
                                 pieces.push_back(b.size());
                                 return ok();
                               }));
    // Bytes that arrived before the shortfall have still been handed on, so this is checked for
    // failing rows too.
    EXPECT_EQ(copied, c.copied);
    for (size_t p : pieces) EXPECT_LE(p, 4u);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

TEST(Exchange, AFrameTooLongForItsLengthIsRefusedBeforeAnythingIsWritten) {
  asio::io_context ctx;
  auto [writer, reader] = make_pipe(ctx.get_executor());
  // Only the size is looked at before refusing, so no such buffer is needed.
  static const char one = '{';
  // One more than four length bytes can express. The sum needs a size_t wider than 32 bits;
  // otherwise it would wrap to 0.
  const std::string_view huge(&one, size_t{0xffffffff} + 1);
  auto s = run(ctx, write_frame(*writer, huge));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "message too large");
  EXPECT_EQ(reader->buffered(), 0u);
}

}  // namespace
}  // namespace kv::remote::protocol
