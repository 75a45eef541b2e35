/*
 * Joins the message types to the framing: writers turn a message into JSON and send it as one
 * frame, readers take one frame and parse it.
 */
#include "remote/src/protocol/message_io.h"

namespace kv::remote::protocol {

namespace {

// A frame that can't be read returns its error without parsing. The frame is read with the default
// size limit.
template <class M, class Parse>
asio::awaitable<Result<M>> read_with(RecvStream& stream, Parse parse) {
  Result<std::vector<char>> body = co_await read_frame(stream);
  if (!body.ok()) co_return body.error();
  co_return parse(std::string_view(body->data(), body->size()));
}

}  // namespace

asio::awaitable<Status> write_message(SendStream& stream, const Request& message) {
  // The text needs a named local: write_frame() only views it, and this coroutine's frame keeps it
  // alive until the write ends.
  const std::string body = to_json(message);
  co_return co_await write_frame(stream, body);
}

asio::awaitable<Status> write_message(SendStream& stream, const ShareRequest& message) {
  const std::string body = to_json(message);
  co_return co_await write_frame(stream, body);
}

asio::awaitable<Status> write_message(SendStream& stream, const Response& message) {
  const std::string body = to_json(message);
  co_return co_await write_frame(stream, body);
}

template <>
asio::awaitable<Result<Request>> read_message<Request>(RecvStream& stream) {
  // Hands back the inner awaitable without being a coroutine itself; the caller's co_await runs
  // it, and the stream must live until then.
  return read_with<Request>(stream, parse_request);
}

template <>
asio::awaitable<Result<ShareRequest>> read_message<ShareRequest>(RecvStream& stream) {
  return read_with<ShareRequest>(stream, parse_share_request);
}

template <>
asio::awaitable<Result<Response>> read_message<Response>(RecvStream& stream) {
  return read_with<Response>(stream, parse_response);
}

}  // namespace kv::remote::protocol
