// Arbitrary bytes on a stream of a peer that isn't paired, through the file server's
// stream task: it must never pair the peer, never answer with anything but an error
// (or nothing), and never touch the drive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "remote/src/backup/backup.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/protocol/pipe.h"
#include "remote/src/server/file_server.h"

namespace {

namespace protocol = kv::remote::protocol;
using kv::remote::State;

// One instance serves every input, so whatever an input leaves in the state or the folder is still
// there for the next one.
struct World {
  asio::thread_pool pool{1};
  std::filesystem::path dir;
  std::shared_ptr<State> state = std::make_shared<State>();
  // Made fresh in each process and not entered in the paired list, so the server meets a
  // stranger's key.
  kv::p2p::EndpointId peer = kv::p2p::SecretKey::generate().public_key();

  World() {
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after the
    // call.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvfuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    std::filesystem::create_directories(dir / "drive" / "sub");
    state->name = "Studio";
    state->paired_path = dir / "paired-devices.json";
    state->removed_path = dir / "removed-devices.json";
    auto drive = dir / "drive";
    // The path is captured by value because the provider is called long after this constructor's
    // locals are gone.
    state->roots = [drive] { return std::vector<kv::remote::DriveRoot>{{"D", drive, std::nullopt, 1 << 30, 1 << 29}}; };
    state->backups = std::make_shared<kv::remote::backup::Backups>();
    state->blocking = pool.get_executor();
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  asio::io_context io;
  auto ends = protocol::make_pipe(io.get_executor());
  auto& client = ends.first;
  auto& server = ends.second;
  std::optional<kv::Result<protocol::Response>> answer;
  auto serve = [&]() -> asio::awaitable<void> {
    auto watch = kv::remote::server::unwatched(w.peer.to_hex());
    (void)co_await kv::remote::server::handle_stream(w.state, w.peer, watch, *server);
    server.reset();
  };
  auto ask = [&]() -> asio::awaitable<void> {
    (void)co_await client->write_all(std::span<const uint8_t>(data, size));
    (void)co_await client->finish();
    // A failed read is stored as an error too, so an answer that isn't ok counts as silence below,
    // and only a message that parses has to be an Error.
    answer.emplace(co_await protocol::read_message<protocol::Response>(*client));
    client.reset();
  };
  // Spawning only queues the two coroutines; they take turns on this thread once io.run() starts.
  asio::co_spawn(io, serve, asio::detached);
  asio::co_spawn(io, ask, asio::detached);
  io.run();
  if (answer && answer->ok()) {
    auto* e = (*answer)->get_if<protocol::Response::Error>();
    if (!e) std::abort();  // no invite exists and no account is set: nothing can succeed
  }
  // The state outlives this input, so both lists must still be as empty as the constructor left
  // them.
  std::lock_guard lock(w.state->mu);
  if (!w.state->paired.empty() || !w.state->invites.empty()) std::abort();
  // Backup requests make their folders before storing a byte, so the folder alone would show that
  // a stranger's request got through.
  if (std::filesystem::exists(w.dir / "drive" / "Kelvarun Backups")) std::abort();
  return 0;
}
