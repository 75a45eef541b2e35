// The three message readers, straight and behind the framing, take bytes from peers.
// The first byte chooses the reader (its low seven bits modulo 3) and whether the rest is a
// stream holding a frame (high bit set) or one frame's body. Whatever reads must
// write back to JSON that reads to the same value and writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "remote/src/protocol/message_io.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/pipe.h"

namespace {

namespace protocol = kv::remote::protocol;

template <class M, class Parse>
void check_fixed_point(const kv::Result<M>& read, Parse parse) {
  if (!read.ok()) return;
  const std::string text = protocol::to_json(*read);
  auto again = parse(text);
  if (!again.ok() || !(*again == *read) || protocol::to_json(*again) != text) std::abort();
}

template <class M, class Parse>
void through_framing(std::string_view bytes, Parse parse) {
  asio::io_context ctx;
  auto [writer, reader] = protocol::make_pipe(ctx.get_executor());
  std::optional<kv::Result<M>> got;
  asio::co_spawn(
      ctx,
      [&, w = writer.get(), r = reader.get()]() -> asio::awaitable<void> {
        (void)co_await w->write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        (void)co_await w->finish();
        got.emplace(co_await protocol::read_message<M>(*r));
      },
      asio::detached);
  ctx.run();
  if (!got) std::abort();
  check_fixed_point(*got, parse);
}

template <class M, class Parse>
void one(std::string_view bytes, bool framed, Parse parse) {
  if (framed) {
    through_framing<M>(bytes, parse);
  } else {
    check_fixed_point(parse(bytes), parse);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool framed = (data[0] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] & 0x7f) % 3) {
    case 0: one<protocol::Request>(rest, framed, protocol::parse_request); break;
    case 1: one<protocol::ShareRequest>(rest, framed, protocol::parse_share_request); break;
    default: one<protocol::Response>(rest, framed, protocol::parse_response); break;
  }
  return 0;
}
