/*
 * Passes each stream operation on to the matching half of a peer link's stream, with results and
 * errors unchanged.
 */
#include "remote/src/quic_stream.h"

namespace kv::remote {

asio::awaitable<Status> QuicStream::write_all(std::span<const uint8_t> bytes) {
  Status st = co_await stream_.send.write_all(bytes);
  co_return st;
}

asio::awaitable<Status> QuicStream::finish() {
  Status st = co_await stream_.send.finish();
  co_return st;
}

asio::awaitable<Result<size_t>> QuicStream::read_some(std::span<uint8_t> out) {
  Result<size_t> n = co_await stream_.recv.read(out);
  co_return n;
}

// `conn` is taken by value, so the coroutine has its own handle while it waits.
asio::awaitable<Result<std::unique_ptr<QuicStream>>> open_stream(p2p::Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return bi.error();
  co_return std::make_unique<QuicStream>(std::move(*bi));
}

}  // namespace kv::remote
