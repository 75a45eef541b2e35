// kvtool wire: the remote protocol's framing and message readers from the command line.
//   kvtool wire decode request|share|response   one frame on stdin -> canonical compact JSON,
//                                               or the reader's exact failure text (status 1)
//   kvtool wire frame                           stdin's bytes, unchanged -> one frame on stdout

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "remote/src/protocol/framing.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/protocol/pipe.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

namespace protocol = kv::remote::protocol;

// Puts standard input through the remote protocol's own framing and message readers, with a pipe
// inside the process in place of a connection. Both directions work alike: everything is written
// to one end, that end is finished, and the other end is read, each step driven to its end on the
// calling thread. Decoding prints its failure text on standard output, where the JSON would be, so
// only the status tells the two apart.
std::string read_stdin() {
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, n);
  return all;
}

// Turns a coroutine into a blocking call by stepping the context until the result is there. The
// task must be able to finish from work on this context alone, since its result is taken from
// `out` afterwards.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // A context that ran out of work counts as stopped and would refuse to run again; decode and
  // frame use the same one for several steps.
  ctx.restart();
  while (!out && ctx.run_one() > 0) {
  }
  return std::move(*out);
}

template <class M>
int decode(const std::string& input) {
  asio::io_context ctx;
  auto [writer, reader] = protocol::make_pipe(ctx.get_executor());
  kv::Status s = run(ctx, writer->write_all({reinterpret_cast<const uint8_t*>(input.data()), input.size()}));
  // Finishing the writer lets the reader see the end of the input, so a frame cut short becomes an
  // error and not an endless wait.
  if (s.ok()) s = run(ctx, writer->finish());
  if (!s.ok()) {
    std::printf("%s\n", s.error().to_string().c_str());
    return 1;
  }
  auto message = run(ctx, protocol::read_message<M>(*reader));
  if (!message.ok()) {
    std::printf("%s\n", message.error().to_string().c_str());
    return 1;
  }
  kvtool::print_json_line(protocol::to_json(*message));
  return 0;
}

int frame(const std::string& body) {
  asio::io_context ctx;
  auto [writer, reader] = protocol::make_pipe(ctx.get_executor());
  kv::Status s = run(ctx, protocol::write_frame(*writer, body));
  if (s.ok()) s = run(ctx, writer->finish());
  if (!s.ok()) {
    std::fprintf(stderr, "kvtool: %s\n", s.error().to_string().c_str());
    return 1;
  }
  // The writer is finished by now, so what is buffered is the complete frame and read_exact can
  // ask for just that many bytes.
  std::vector<uint8_t> bytes(reader->buffered());
  s = run(ctx, reader->read_exact(bytes));
  if (!s.ok()) {
    std::fprintf(stderr, "kvtool: %s\n", s.error().to_string().c_str());
    return 1;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Standard input is read only after the words have been accepted, so a mistyped command answers at
// once and doesn't wait for input.
int wire(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "decode") {
    if (args[1] == "request") return decode<protocol::Request>(read_stdin());
    if (args[1] == "share") return decode<protocol::ShareRequest>(read_stdin());
    if (args[1] == "response") return decode<protocol::Response>(read_stdin());
    return kvtool::usage_error("wire decode: expected request, share or response, not " + args[1]);
  }
  if (args.size() == 1 && args[0] == "frame") return frame(read_stdin());
  return kvtool::usage_error("usage: kvtool wire decode request|share|response | kvtool wire frame");
}

kvtool::Register reg("wire",
                     {{"decode request|share|response", "one frame on stdin: its canonical JSON or the exact failure"},
                      {"frame", "stdin's bytes as one frame on stdout"}},
                     wire);

}  // namespace
