// Many hostile callers from a few sources at once against one share server, each leaving
// in every way there is (closed after or before its check, refused, never speaking,
// holding on), while a recipient from an address of its own keeps asking: it is answered
// every time, and once the callers are gone the server holds no place for any of them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/src/clock.h"
#include "p2p/tests/test_runtime.h"
#include "remote/src/server/server.h"
#include "remote/src/share/client.h"
#include "remote/src/share/server.h"

namespace kv::remote {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using share::ShareClient;
using share::ShareTicket;

std::shared_ptr<p2p::Endpoint> endpoint_at(share::EndpointCell& cell, int host, asio::any_io_executor ex) {
  cell.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(host)), 0);
  auto endpoint = ShareClient::bind(cell, std::move(ex));
  EXPECT_TRUE(endpoint.ok()) << endpoint.error().to_string();
  return endpoint.ok() ? *endpoint : nullptr;
}

// One hostile round: a connection that leaves in the way `way` names, or is held in `held`;
// whether it was answered.
asio::awaitable<bool> hostile_round(std::shared_ptr<p2p::Endpoint> from, ShareTicket ticket, int way,
                                    std::vector<ShareClient>& held) {
  if (way == 3) ticket.secret = "not the secret";
  if (way == 2) {
    // Never says anything.
    auto c = co_await from->connect(ticket.addr, share::kShareAlpn);
    if (c) c->close(0, "gone");
    co_return false;
  }
  auto c = co_await ShareClient::connect(from, ticket);
  if (!c) co_return false;
  const bool answered = (co_await c->info()).ok();
  if (way == 1) {
    held.push_back(std::move(*c));
    if (held.size() > 4) held.erase(held.begin());
  }
  co_return answered;
}

TEST(SharePlacesStress, HostileCallersLeaveNoPlaceBehindAndNeverKeepARecipientOut) {
  ::setenv("KV_P2P_RELAYS", "", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("share-places-stress-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "drive");
  std::ofstream(dir / "drive" / "f.txt") << "hello";
  {
    p2p::test_support::Runtime server_rt;
    FakeClock clock;
    ServerOptions options;
    options.clock = &clock;
    options.bind_addr = options.share_bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    std::vector<DriveRoot> roots = {DriveRoot{"D", dir / "drive", std::nullopt, 1, 1}};
    auto started = server_rt.run(LocalServer::start(dir / "server", "Studio", [roots] { return roots; }, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto server = *started;
    ASSERT_TRUE(server_rt.run(server->start_sharing(dir / "server")).ok());
    auto made = server->create_share_at(dir / "drive" / "f.txt", std::chrono::hours(1));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    // A share server whose places are counted, on an endpoint of its own.
    auto served = std::make_shared<share::ShareServer>(server->state());
    auto builder = p2p::Endpoint::builder();
    builder.public_preset();
    builder.bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    builder.alpn(share::kShareAlpn,
                 [served](p2p::Connection c) -> asio::awaitable<void> { co_await served->accept(std::move(c)); });
    auto endpoint = builder.bind(server_rt.ex());
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().to_string();
    ShareTicket ticket = made->second;
    ticket.addr = (*endpoint)->addr();

    // Four sources, each with callers of their own on a runtime of their own.
    constexpr int kSources = 4, kCallersEach = 6, kRounds = 20;
    std::vector<std::unique_ptr<p2p::test_support::Runtime>> rts;
    std::vector<std::unique_ptr<share::EndpointCell>> cells;
    std::vector<std::shared_ptr<p2p::Endpoint>> sources;
    for (int s = 0; s < kSources; ++s) {
      rts.push_back(std::make_unique<p2p::test_support::Runtime>());
      cells.push_back(std::make_unique<share::EndpointCell>());
      sources.push_back(endpoint_at(*cells.back(), 10 + s, rts.back()->ex()));
      ASSERT_TRUE(sources.back());
    }
    p2p::test_support::Runtime honest_rt;
    share::EndpointCell honest_cell;
    auto honest = endpoint_at(honest_cell, 2, honest_rt.ex());
    ASSERT_TRUE(honest);

    std::atomic<int> going{kSources * kCallersEach};
    std::vector<std::thread> callers;
    for (int s = 0; s < kSources; ++s) {
      for (int i = 0; i < kCallersEach; ++i) {
        callers.emplace_back([&, s, i] {
          std::mt19937 random(static_cast<unsigned>(s * 100 + i));
          std::vector<ShareClient> held;
          for (int round = 0; round < kRounds; ++round)
            (void)rts[s]->run(hostile_round(sources[s], ticket, static_cast<int>(random() % 4), held));
          held.clear();
          --going;
        });
      }
    }
    // The recipient, answered every time while they come and go.
    int asked = 0;
    while (going.load() > 0) {
      auto c = honest_rt.run(ShareClient::connect(honest, ticket));
      auto item = c ? honest_rt.run(c->info()) : Result<protocol::SharedItem>(c.error());
      if (!item) {
        ADD_FAILURE() << asked << ": " << item.error().to_string();
        break;
      }
      ++asked;
    }
    for (auto& t : callers) t.join();
    if (HasFailure()) return;
    EXPECT_GT(asked, 0);
    for (auto& e : sources) e->close();
    // Nothing of theirs is held once they are gone.
    EXPECT_TRUE(p2p::test_support::eventually([&] { return served->admitted() == 0 && served->waiting() == 0; }, 60s))
        << served->admitted() << " held, " << served->waiting() << " waiting";
    auto c = honest_rt.run(ShareClient::connect(honest, ticket));
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(honest_rt.run(c->info()).ok());
    honest->close();
    (*endpoint)->close();
    server->share_endpoint()->close();
    server->file_endpoint()->close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote
