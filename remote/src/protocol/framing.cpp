/*
 * Writes and reads length-prefixed frames. write_frame() sends the size ahead of the body;
 * read_frame() checks that size against its limit and then collects the body piece by piece.
 */
#include "remote/src/protocol/framing.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kv::remote::protocol {

namespace {
// How much the body buffer grows per read while a frame arrives.
constexpr size_t kReadPiece = 64 * 1024;
}  // namespace

Error message_too_large() {
  return Error("message too large", ErrorKind::InvalidInput);
}

Error message_too_large_to_read(uint64_t announced) {
  return Error("message of " + std::to_string(announced) + " bytes is too large", ErrorKind::InvalidData);
}

asio::awaitable<Status> write_frame(SendStream& stream, std::string_view body) {
  // Must come before the cast below, which would silently cut a larger size down to its low 32
  // bits.
  if (body.size() > std::numeric_limits<uint32_t>::max()) {
    co_return Error("a length of " + std::to_string(body.size()) + " bytes doesn't fit in 32 bits",
                    ErrorKind::InvalidInput)
        .context("message too large");
  }
  const auto n = static_cast<uint32_t>(body.size());
  // Highest byte first: a body of 70000 bytes gets the header 00 01 11 70 in hex.
  const std::array<uint8_t, 4> header = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  Status s = co_await stream.write_all(header);
  if (!s.ok()) co_return s;
  co_return co_await stream.write_all(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

asio::awaitable<Result<std::vector<char>>> read_frame(RecvStream& stream, uint32_t limit) {
  std::array<uint8_t, 4> header{};
  Status s = co_await stream.read_exact(header);
  if (!s.ok()) co_return s.error();
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                     uint32_t{header[3]};
  if (n > limit) co_return message_too_large_to_read(n);

  std::vector<char> body;
  body.reserve(std::min<size_t>(n, kReadPiece));
  // An announced length of 0 skips the loop and gives an empty body.
  while (body.size() < n) {
    const size_t want = std::min<size_t>(n - body.size(), kReadPiece);
    const size_t have = body.size();
    // With 200000 bytes announced and full reads, the capacity goes from 65536 to 131072 and then
    // to 200000, not 262144.
    if (body.capacity() < have + want) {
      // Double what has arrived, never beyond the announced length (vector's reserve
      // allocates exactly what it is asked for).
      body.reserve(std::min<size_t>(std::max(body.capacity() * 2, have + want), n));
    }
    body.resize(have + want);
    Result<size_t> got =
        co_await stream.read_some(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + have, want));
    if (!got.ok()) co_return got.error();
    if (*got == 0) co_return stream_ended_early();
    // A read may bring less than asked. Cutting the size back keeps body.size() equal to the bytes
    // received, which the loop and the next offset rely on.
    body.resize(have + *got);
  }
  co_return body;
}

}  // namespace kv::remote::protocol
