// Many strangers at once starting handshakes they never finish, from addresses of their own
// and with fresh keys through the endpoint's home relay, while peers dial it both ways:
// every dial gets through, and the endpoint's handshakes stay within their bounds all along.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::Runtime;
using test_support::TestRelay;

constexpr const char* kAlpn = "test/echo/1";

TEST(HalfOpenStress, ManyStrangersStartingHandshakesAtOnceLeaveRoomForEveryPeer) {
  test_support::CertificateDir dir("half-open-stress");
  if (HasFatalFailure()) return;
  {
    TestRelay relay(dir.path());
    Runtime rt;
    auto target = test_support::homed_endpoint(rt, relay, system_clock(), kAlpn, 10s);
    const EndpointAddr direct{target->id(), {}, {target->local_addr()}};
    const EndpointAddr relayed{target->id(), {relay.url()}, {}};

    // Sixteen addresses with twenty handshakes each, and eight fresh keys through the
    // relay with twelve each: more than there are places, all started at once.
    std::vector<std::shared_ptr<Endpoint>> strangers;
    for (int i = 1; i <= 16; ++i) {
      strangers.push_back(test_support::stranger_endpoint(
          rt.ex(), SocketAddr(asio::ip::make_address("127.0.3." + std::to_string(i)), 0)));
    }
    for (int i = 0; i < 8; ++i) strangers.push_back(test_support::homed_endpoint(rt, relay, system_clock(), "", 5min));
    std::vector<std::thread> hostile;
    for (size_t i = 0; i < strangers.size(); ++i) {
      hostile.emplace_back([&, i] {
        const bool through_relay = i >= 16;
        test_support::start_half_open(*strangers[i], through_relay ? relayed : direct, kAlpn, through_relay ? 12 : 20);
      });
    }

    std::atomic<bool> watching{true};
    test_support::Held most;
    std::thread watcher([&] {
      while (watching) {
        const auto h = test_support::held(*target);
        most.all = std::max(most.all, h.all);
        most.most_of_a_source = std::max(most.most_of_a_source, h.most_of_a_source);
        most.most_of_a_block = std::max(most.most_of_a_block, h.most_of_a_block);
        std::this_thread::sleep_for(5ms);
      }
    });

    // Peers dial meanwhile, each way, several at once.
    std::vector<std::shared_ptr<Endpoint>> dialers = {
        test_support::homed_endpoint(rt, relay, system_clock(), "", 10s),
        test_support::homed_endpoint(rt, relay, system_clock(), "", 10s)};
    const int reached = test_support::dial_both_ways(rt, dialers, *target, relay, kAlpn, "past the strangers");
    for (auto& t : hostile) t.join();
    watching = false;
    watcher.join();

    EXPECT_EQ(reached, 8);
    EXPECT_GT(most.all, 0u);
    EXPECT_LE(most.all, EndpointCore::kHandshakeLimits.total);
    EXPECT_LE(most.most_of_a_source, EndpointCore::kHandshakeLimits.per_source);
    EXPECT_LE(most.most_of_a_block, EndpointCore::kHandshakeLimits.per_block);
    for (auto& s : strangers) s->close();
    for (auto& d : dialers) d->close();
  }
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
