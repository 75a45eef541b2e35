#pragma once
// Writing and reading whole messages on a stream, one frame each.

#include <asio/awaitable.hpp>

#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/stream.h"

namespace kv::remote::protocol {

// One frame holding the message's compact JSON. Fails with "message too large" when
// the JSON does not fit a 32-bit length, or with the stream's write failure.
asio::awaitable<Status> write_message(SendStream& stream, const Request& message);
asio::awaitable<Status> write_message(SendStream& stream, const ShareRequest& message);
asio::awaitable<Status> write_message(SendStream& stream, const Response& message);

// Reads one frame and the message of type M in it (Request, ShareRequest or Response):
// the framing's failures, the stream's, or the reader's. Bytes behind the frame stay
// on the stream.
template <class M>
asio::awaitable<Result<M>> read_message(RecvStream& stream);

template <>
asio::awaitable<Result<Request>> read_message<Request>(RecvStream& stream);
template <>
asio::awaitable<Result<ShareRequest>> read_message<ShareRequest>(RecvStream& stream);
template <>
asio::awaitable<Result<Response>> read_message<Response>(RecvStream& stream);

}  // namespace kv::remote::protocol
