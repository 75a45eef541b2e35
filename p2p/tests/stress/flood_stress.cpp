// Many hostile senders at once against one endpoint: strangers flooding it through its
// home relay without reading their own connections, and others spraying its socket,
// while peers dial it directly and through the relay.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::Runtime;
using test_support::Stranger;
using test_support::TestRelay;

constexpr const char* kAlpn = "test/echo/1";

TEST(FloodStress, ManyHostileSendersAtOnceLeaveTheEndpointReachableAndWithinItsBudget) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("flood-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test_support::make_loopback_certificate(dir);
  // A fatal assertion inside a helper returns only from that helper, so the test has to check for
  // it and stop here itself.
  if (HasFatalFailure()) return;
  {
    TestRelay relay(dir);
    FakeClock clock;  // still: the answer budget never refills; outlives the runtime
    Runtime rt;
    auto make = [&](Clock& c, bool serves) {
      return test_support::homed_endpoint(rt, relay, c, serves ? kAlpn : "", 10s);
    };
    auto target = make(clock, true);
    // The dialers run on the system clock, so only the target's time stands still.
    std::vector<std::shared_ptr<Endpoint>> dialers = {make(system_clock(), false), make(system_clock(), false)};
    const uint16_t port = target->local_addr().port();

    // Only the watcher heeds this flag; the hostile threads run through fixed counts of packets
    // and end by themselves.
    std::atomic<bool> flooding{true};
    std::atomic<size_t> most_conns{0};
    std::vector<std::thread> hostile;
    constexpr int kStrangers = 4;
    constexpr int kSprayers = 4;
    std::vector<std::unique_ptr<Stranger>> strangers;
    // Strangers are made ready before any thread starts: a failed ASSERT returns at once, and
    // destroying a thread not yet joined would end the process.
    for (int i = 0; i < kStrangers; ++i) {
      strangers.push_back(std::make_unique<Stranger>(relay.url(), target->id()));
      ASSERT_TRUE(strangers.back()->ready());
    }
    for (int i = 0; i < kStrangers; ++i) {
      hostile.emplace_back([&, i] { strangers[i]->flood(3000, 20, uint64_t(i)); });
    }
    for (int i = 0; i < kSprayers; ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest
      // outlives them, as they are joined below.
      hostile.emplace_back([&, i] {
        const int fd = test_support::udp_socket_of_own(i);
        const sockaddr_in dest = test_support::loopback_port(port);
        std::mt19937_64 rng(100 + uint64_t(i));
        for (int n = 0; n < 3000; ++n) {
          // Every twentieth packet, from n = 0, is made with the flag set: 150 of each sprayer's
          // 3000.
          auto p = test_support::stranger_packet(rng, n % 20 == 0);
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
        }
        ::close(fd);
      });
    }
    std::thread watcher([&] {
      while (flooding) {
        // Only this thread writes the peak, so reading it and then storing the larger value loses
        // no update.
        most_conns = std::max<size_t>(most_conns, size_t(target->core()->live_conns.load()));
        std::this_thread::sleep_for(1ms);
      }
    });

    // Peers dial meanwhile, each way, several at once.
    const int reached = test_support::dial_both_ways(rt, dialers, *target, relay, kAlpn, "through the flood");
    // The senders finish before the flag is cleared, so the watcher samples through the whole
    // flood even if the dials end sooner.
    for (auto& t : hostile) t.join();
    flooding = false;
    watcher.join();

    EXPECT_EQ(reached, 8);
    auto core = target->core();
    // With the target's clock still, one burst bounds the answers of the whole run, however long
    // it takes.
    EXPECT_LE(core->unknown_answered.load(), uint64_t(AnswerBudget::kBurst));
    // Some packets must have gone unanswered, or the flood never reached the limit and the bound
    // above would show nothing.
    EXPECT_GT(core->unknown_unanswered.load(), 0u);
    // The peers' own connections besides the handshakes the endpoint allows strangers.
    EXPECT_LE(most_conns.load(), EndpointCore::kHandshakeLimits.total + 8);
    for (auto& s : strangers) EXPECT_LE(relay.sent(target->id(), s->id()), uint64_t(AnswerBudget::kSourceBurst));
    EXPECT_LE(core->relay_client(relay.url(), std::nullopt, false)->queued_bytes(), RelayClient::kMaxQueuedBytes);
    EXPECT_LE(core->relay_inbound(), EndpointCore::kMaxRelayInbound);
    strangers.clear();
  }
  ::unsetenv("KV_P2P_RELAY_CA");
  // The block above has ended by now, so the relay that was given this directory is destroyed
  // before its files go.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::p2p
