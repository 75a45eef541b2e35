/*
 * Builds the state by hand, with no endpoint bound, and passes requests straight to
 * server::respond under the id of whichever peer a test names. A test usually makes a key with
 * new_peer, pairs it, and then asks; answer and error_of turn the result into a form that is easy
 * to compare. Time comes from the fake clock, so invites expire only when a test moves it.
 */
#pragma once
// A file server's state on a temporary drive, with an injected clock, for tests that
// call the dispatch directly.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/src/clock.h"
#include "core/tests/temp_dir.h"
#include "p2p/tests/test_runtime.h"
#include "remote/src/backup/backup.h"
#include "remote/src/server/file_server.h"
#include "remote/src/server/state.h"

namespace kv::remote::testing {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drive = tmp.path() / "drive";
    std::filesystem::create_directories(drive);
    state = std::make_shared<State>();
    state->name = "Studio";
    state->paired_path = tmp.path() / "config" / kPairedFile;
    state->removed_path = tmp.path() / "config" / kRemovedFile;
    // Reads the member at each call, so a test can change `roots` after SetUp. It captures the
    // fixture, which the state must therefore not outlive.
    state->roots = [this] { return roots; };
    roots = {DriveRoot{"D", drive, std::nullopt, 100'000'000'000, 7'000'000'000}};
    state->backups = std::make_shared<backup::Backups>();
    state->clock = &clock;
    state->blocking = pool.get_executor();
  }
  // Waits for work still on the pool, which may use the state and the temporary folder, before the
  // members are destroyed.
  void TearDown() override { pool.join(); }

  static p2p::EndpointId new_peer() { return p2p::SecretKey::generate().public_key(); }
  // Pairs `peer` by a fresh invite.
  void pair_peer(const p2p::EndpointId& peer, std::optional<protocol::DeviceKind> kind = std::nullopt) {
    const std::string code = "CODE" + std::to_string(++codes_);
    {
      // The lock ends with this block, so pair isn't called with the mutex held.
      std::lock_guard lock(state->mu);
      state->invites.emplace_back(code, clock.now() + kInviteLifetime);
    }
    ASSERT_TRUE(pair(*state, peer.to_hex(), code, "Laptop", kind).ok());
  }
  Result<server::Answer> ask(const p2p::EndpointId& peer, protocol::Request request) {
    return rt.run(server::respond(state, peer, std::move(request)));
  }
  // The answer, or the error's text as an `error` answer.
  protocol::Response answer(const p2p::EndpointId& peer, protocol::Request request) {
    auto a = ask(peer, std::move(request));
    return a ? a->response : protocol::error_answer(a.error());
  }
  std::string error_of(const p2p::EndpointId& peer, protocol::Request request) {
    auto r = answer(peer, std::move(request));
    auto* e = r.get_if<protocol::Response::Error>();
    // An answer that is no error comes back as its JSON in brackets, so a failed comparison shows
    // what was answered instead.
    return e ? e->message : "(answered " + protocol::to_json(r) + ")";
  }
  void stop(const std::shared_ptr<Server>& server) {
    // The server is a parameter rather than a capture, so the coroutine's own frame keeps it
    // alive.
    auto task = [](std::shared_ptr<Server> s) -> asio::awaitable<bool> {
      co_await s->shutdown();
      co_return true;
    };
    rt.run(task(server));
  }
  void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  kv::testing::TempDir tmp;
  std::filesystem::path drive;
  std::vector<DriveRoot> roots;
  FakeClock clock;
  asio::thread_pool pool{2};
  p2p::test_support::Runtime rt;
  // Declared after the clock and the pool it refers to, so the fixture lets go of it before they
  // are destroyed.
  std::shared_ptr<State> state;

 private:
  int codes_ = 0;
};

}  // namespace kv::remote::testing
