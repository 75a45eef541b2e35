/*
 * Runs the requester's half of a stream: write the request, finish sending, read one answer. Both
 * exchange() forms go through send_and_read(), which turns to answer_after() when sending fails.
 * copy_raw() is called separately, after an answer that has raw bytes behind it.
 */
#include "remote/src/protocol/exchange.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "remote/src/protocol/message_io.h"

namespace kv::remote::protocol {

namespace {

template <class M>
asio::awaitable<Result<Response>> send_and_read(Stream& stream, const M& request, std::span<const uint8_t> raw) {
  Status s = co_await write_message(stream, request);
  if (s.ok() && !raw.empty()) s = co_await stream.write_all(raw);
  if (s.ok()) s = co_await stream.finish();
  if (!s.ok()) {
    const kv::Error failed = s.error();
    // The peer may have answered before it stopped reading, so a failed write still looks for that
    // answer.
    co_return co_await answer_after(stream, failed);
  }
  Result<Response> answer = co_await read_message<Response>(stream);
  if (!answer.ok()) co_return answer.error();
  co_return answer_or_failure(std::move(*answer));
}

}  // namespace

asio::awaitable<Result<Response>> answer_after(RecvStream& stream, const kv::Error& failed) {
  Result<Response> answer = co_await read_message<Response>(stream);
  if (!answer.ok()) co_return failed;
  co_return answer_or_failure(std::move(*answer));
}

asio::awaitable<Result<Response>> exchange(Stream& stream, const Request& request, std::span<const uint8_t> raw) {
  const auto* write = request.get_if<Request::BackupWrite>();
  // Only a backup_write announces raw bytes. One with len 10 and 8 bytes given fails here, before
  // anything is sent.
  const uint64_t announced = write ? write->len : 0;
  if (raw.size() != announced) {
    co_return kv::Error("the request announces " + std::to_string(announced) + " raw bytes but " +
                            std::to_string(raw.size()) + " were given",
                        ErrorKind::InvalidInput);
  }
  co_return co_await send_and_read(stream, request, raw);
}

asio::awaitable<Result<Response>> exchange(Stream& stream, const ShareRequest& request) {
  co_return co_await send_and_read(stream, request, {});
}

asio::awaitable<Status> copy_raw(RecvStream& stream, uint64_t len, size_t piece,
                                 const std::function<Status(std::span<const uint8_t>)>& sink) {
  // Left uninitialised: every byte handed on has just been read into it.
  const size_t size = static_cast<size_t>(std::min<uint64_t>(len, std::max<size_t>(piece, 1)));
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
  uint64_t done = 0;
  while (done < len) {
    // Never asks for more than is left, so bytes behind the announced ones stay on the stream.
    Result<size_t> n = co_await stream.read_some(
        std::span<uint8_t>(buffer.get(), static_cast<size_t>(std::min<uint64_t>(len - done, size))));
    if (!n.ok() || *n == 0) {
      const std::string ended = "connection ended after " + std::to_string(done) + " of " + std::to_string(len) + " bytes";
      if (!n.ok()) co_return n.error().context(ended);
      co_return kv::Error(ended, ErrorKind::UnexpectedEof);
    }
    // The span is valid only during this call, as the next read reuses the buffer.
    Status s = sink(std::span<const uint8_t>(buffer.get(), *n));
    if (!s.ok()) co_return s;
    done += *n;
  }
  co_return ok();
}

}  // namespace kv::remote::protocol
