#pragma once
// One message on a stream: a 4-byte big-endian length N, then N bytes of compact
// JSON. Raw bytes that some exchanges send behind a message carry no framing of
// their own and stay on the stream for the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/error.h"
#include "remote/src/protocol/stream.h"

namespace kv::remote::protocol {

// Readers refuse an announced length above this, before reading any of the body.
inline constexpr uint32_t kMaxMessageBytes = 4'194'304;

// The 4 length bytes, then the body, as two writes. A body longer than a 32-bit
// length can hold fails with "message too large" and nothing is written.
asio::awaitable<Status> write_frame(SendStream& stream, std::string_view body);

// Reads one frame's body. An announced length above `limit` fails with
// "message of {} bytes is too large" without reading further. The body buffer grows
// as bytes arrive, so a peer that announces a large frame and sends slowly holds
// only what it has sent. Bytes behind the frame stay unread.
asio::awaitable<Result<std::vector<char>>> read_frame(RecvStream& stream, uint32_t limit = kMaxMessageBytes);

// The failure texts, for callers that apply the same checks.
Error message_too_large();
Error message_too_large_to_read(uint64_t announced);

}  // namespace kv::remote::protocol
