/*
 * Turns partial reads into exact ones by asking `read_some` for the rest until the buffer is full.
 */
#include "remote/src/protocol/stream.h"

namespace kv::remote::protocol {

Error stream_ended_early() { return Error("the stream ended early", ErrorKind::UnexpectedEof); }

asio::awaitable<Status> RecvStream::read_exact(std::span<uint8_t> out, size_t* received) {
  size_t done = 0;
  if (received) *received = 0;
  while (done < out.size()) {
    Result<size_t> n = co_await read_some(out.subspan(done));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return stream_ended_early();
    done += *n;
    // Counted per chunk, so the figure also holds when a later read fails.
    if (received) *received = done;
  }
  co_return ok();
}

}  // namespace kv::remote::protocol
