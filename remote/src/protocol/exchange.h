#pragma once
// The requester's side of one exchange, and the raw bytes behind an answer.
//
// One exchange is one stream: the request as one frame (for backup_write followed by
// exactly its `len` raw bytes), the end of the sending side, then one answer frame
// (for file_data and thumbnail_data followed by exactly its `len` raw bytes).

#include <cstdint>
#include <functional>
#include <span>

#include <asio/awaitable.hpp>

#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/stream.h"

namespace kv::remote::protocol {

// Sends the request (with `raw` behind it, which must hold exactly the `len` of a
// backup_write and nothing for any other request), finishes the sending side and
// reads the answer. An `error` answer becomes a failure whose text is its message.
// After file_data or thumbnail_data the raw bytes wait on `stream` for the caller.
asio::awaitable<Result<Response>> exchange(Stream& stream, const Request& request,
                                           std::span<const uint8_t> raw = {});
asio::awaitable<Result<Response>> exchange(Stream& stream, const ShareRequest& request);

// After `failed`, a write of a request cut short: the answer the peer gave before it
// stopped reading (a refusal, or for backup_write where its copy stands), so the real
// reason reaches the requester; `failed` itself when no answer came. An `error` answer
// becomes a failure whose text is its message.
asio::awaitable<Result<Response>> answer_after(RecvStream& stream, const kv::Error& failed);

// Reads exactly `len` raw bytes in pieces of at most `piece` bytes and hands each to
// `sink`. A stream that ends early fails with "connection ended after {} of {} bytes"
// (bytes received, `len`), with the transport's failure as its cause when there is
// one; a failure of `sink` ends the copy with that failure.
asio::awaitable<Status> copy_raw(RecvStream& stream, uint64_t len, size_t piece,
                                 const std::function<Status(std::span<const uint8_t>)>& sink);

}  // namespace kv::remote::protocol
