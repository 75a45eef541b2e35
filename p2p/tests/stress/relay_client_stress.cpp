// Relay clients on many threads at once: senders on every client while time jumps past
// keep-alives, their answer limits and connect limits (so that relays seem to fall silent
// and clients leave them and come back), and clients are stopped at any step (connecting
// to an address that drops packets too) and replaced. Afterwards every client is admitted
// again and delivers, and no stop waited on the network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "p2p/src/relay_client.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/relay_peer.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

TEST(RelayClientStress, SendersTimeJumpsAndStopsRaceWithoutHarm) {
  const auto dir = std::filesystem::temp_directory_path() / ("relay-client-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test_support::make_loopback_certificate(dir);
  if (HasFatalFailure()) return;
  {
    auto server = RelayServer::start("127.0.0.1:0", (dir / "cert.pem").string(), (dir / "key.pem").string());
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    const std::string url = "https://127.0.0.1:" + std::to_string((*server)->port()) + "/";
    const test_support::DroppingPort dropping;
    const std::string& nowhere = dropping.url();

    FakeClock clock;
    // Each slot holds a client, replaced now and then by one with a key of its own.
    constexpr size_t kSlots = 8;
    struct Slot {
      std::shared_ptr<RelayClient> client;
      EndpointId id;
      std::atomic<uint64_t> received{0};
    };
    std::vector<Slot> slots(kSlots);
    std::mutex slots_mu;
    std::atomic<int> slow_stops{0};
    auto make = [&](Slot& s, const std::string& to) {
      auto key = SecretKey::generate();
      const EndpointId id = key.public_key();
      auto c = std::make_shared<RelayClient>(
          to, std::move(key), std::nullopt, [&s](const EndpointId&, std::string, const Source*) { ++s.received; }, clock);
      c->start();
      return std::make_pair(c, id);
    };
    // A stop that waited on the dropping address would take minutes; the bound leaves room
    // for a sanitizer's own work when threads end.
    auto stop = [&](const std::shared_ptr<RelayClient>& c) {
      const auto start = std::chrono::steady_clock::now();
      c->stop();
      if (std::chrono::steady_clock::now() - start > 10s) ++slow_stops;
    };
    for (auto& s : slots) std::tie(s.client, s.id) = make(s, url);
    auto slot = [&](size_t i) {
      std::lock_guard lock(slots_mu);
      return std::make_pair(slots[i].client, slots[i].id);
    };

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        const std::string datagram(900, 'd');
        while (running) {
          auto from = slot(random() % kSlots).first;
          from->send(slot(random() % kSlots).second, reinterpret_cast<const uint8_t*>(datagram.data()),
                     datagram.size());
          if (random() % 8 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
    threads.emplace_back([&] {  // time jumps
      std::mt19937 random(10);
      while (running) {
        switch (random() % 8) {
          case 0:  // past connect limits
            clock.advance(RelayClient::kConnectLimit);
            break;
          case 1:
          case 2:  // past keep-alives, then their answer limits before some answers are in
            clock.advance(RelayClient::kKeepAlive);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            clock.advance(RelayClient::kAnswerLimit);
            break;
          default:  // past retries
            clock.advance(RelayClient::kRetryDelay);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 40));
      }
    });
    threads.emplace_back([&] {  // clients stopped at any step and replaced
      std::mt19937 random(12);
      while (running) {
        const size_t i = random() % kSlots;
        // Now and then one connects to the dropping address before it goes.
        auto passing = make(slots[i], random() % 3 == 0 ? nowhere : url).first;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        stop(passing);
        auto fresh = make(slots[i], url);
        std::shared_ptr<RelayClient> old;
        {
          std::lock_guard lock(slots_mu);
          old = std::exchange(slots[i].client, fresh.first);
          slots[i].id = fresh.second;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        stop(old);
      }
    });
    std::this_thread::sleep_for(4s);
    running = false;
    for (auto& t : threads) t.join();

    // Every client is admitted again, and what they send one another arrives. Time moves on
    // only while no client has an attempt under way: a connection or a keep-alive's answer
    // waits on the relay, which a loaded machine may keep past a limit of the clock when the
    // clock runs far ahead of real time. Then a client admitted early could leave while a
    // later one connects, and wait for a retry that no one moves the clock to.
    using State = RelayClient::State;
    std::vector<State> states(kSlots);
    EXPECT_TRUE(test_support::eventually(
        [&] {
          bool ready = true;
          bool under_way = false;
          for (size_t i = 0; i < kSlots; ++i) {
            states[i] = slot(i).first->state();
            ready = ready && (states[i] == State::Admitted || states[i] == State::Probing);
            under_way = under_way || states[i] == State::Connecting || states[i] == State::Probing ||
                        states[i] == State::Closing;
          }
          if (!ready && !under_way) clock.advance(RelayClient::kRetryDelay);
          return ready;
        },
        60s))
        << "states (Waiting 0, Connecting 1, Admitted 2, Probing 3, Closing 4): " << [&] {
             std::string all;
             for (State st : states) all += std::to_string(int(st)) + " ";
             return all;
           }();
    for (size_t i = 0; i < kSlots; ++i) EXPECT_LE(slot(i).first->queued_bytes(), RelayClient::kMaxQueuedBytes + 64) << i;
    for (size_t i = 0; i < kSlots; ++i) {
      const uint64_t before = slots[i].received;
      const std::string hello = "hello";
      EXPECT_TRUE(test_support::eventually(
          [&] {
            slot((i + 1) % kSlots).first->send(slot(i).second, reinterpret_cast<const uint8_t*>(hello.data()),
                                               hello.size());
            return slots[i].received > before;
          },
          20s))
          << i;
    }
    for (auto& s : slots) stop(s.client);
    EXPECT_EQ(slow_stops.load(), 0);
  }
  ::unsetenv("KV_P2P_RELAY_CA");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::p2p
