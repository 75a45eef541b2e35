#pragma once
// The byte stream that protocol messages travel on: one bidirectional stream of a
// peer link (QUIC), a TCP connection in tests, or an in-memory pipe.
//
// The interface is deliberately small. A transport implements `write_all`, `finish`
// and `read_some`; `read_exact` has a default built on `read_some` that a transport
// may override. Every operation is an Asio C++20 coroutine and reports failures as
// values, never as exceptions. A transport's own failure texts are passed up unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "core/src/error.h"

namespace kv::remote::protocol {

// The sending half of a stream.
class SendStream {
 public:
  virtual ~SendStream() = default;

  // Writes every byte, or fails (the peer stopped the stream, the connection was lost).
  virtual asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) = 0;
  // Ends the sending side: the peer reads the bytes written so far, then the end.
  virtual asio::awaitable<Status> finish() = 0;
  // What completes once nothing more written could reach the peer (it stopped reading,
  // or the stream or its connection ended), so that work nobody waits for can be
  // dropped; it may be awaited after the stream is gone. None when the transport can't
  // tell.
  virtual std::optional<asio::awaitable<void>> ended() { return std::nullopt; }
};

// The receiving half of a stream.
class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // Waits for at least one byte and reads up to `out.size()` of them. Returns 0 only
  // when the peer finished its sending side and every byte has been read (or when
  // `out` is empty).
  virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) = 0;

  // Fills `out` completely; fails with `stream_ended_early` when the stream ends first.
  // The bytes that did arrive are in the front of `out` and counted in `*received`
  // when it is given.
  virtual asio::awaitable<Status> read_exact(std::span<uint8_t> out, size_t* received = nullptr);
};

// Both halves of one bidirectional stream.
class Stream : public SendStream, public RecvStream {};

// The failure of `read_exact` when the stream ends before the bytes it was asked for.
Error stream_ended_early();

}  // namespace kv::remote::protocol
