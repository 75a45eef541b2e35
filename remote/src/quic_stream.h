#pragma once
// One bidirectional stream of a peer link as a protocol stream.

#include <memory>

#include "p2p/src/endpoint.h"
#include "remote/src/protocol/stream.h"

namespace kv::remote {

class QuicStream : public protocol::Stream {
 public:
  explicit QuicStream(p2p::BiStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override;
  asio::awaitable<Status> finish() override;
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override;
  std::optional<asio::awaitable<void>> ended() override { return stream_.send.ended(); }

  p2p::SendStream& send() { return stream_.send; }
  p2p::RecvStream& recv() { return stream_.recv; }

 private:
  p2p::BiStream stream_;
};

// Opens a new stream on `conn` (waiting for stream credit) as a protocol stream.
asio::awaitable<Result<std::unique_ptr<QuicStream>>> open_stream(p2p::Connection conn);

}  // namespace kv::remote
