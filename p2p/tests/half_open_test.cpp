// Strangers that start handshakes and never finish them: from many IPv4 addresses, from the
// many addresses of one IPv6 host or site, and with fresh keys through a relay. The
// endpoint's handshakes stay within their bounds, shared among sources and blocks, and
// an ordinary peer's dials get through meanwhile, each at its first try.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/network_namespace.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::Runtime;
using test_support::TestRelay;
using test_support::in_network_namespace;

constexpr const char* kAlpn = "test/echo/1";

SocketAddr at(const std::string& address) { return SocketAddr(asio::ip::make_address(address), 0); }

struct Case {
  const char* name;
  std::vector<std::string> strangers;  // their addresses; none: fresh keys through the relay
  int relay_strangers = 0;
  int dials = 0;  // handshakes each stranger starts
  std::string target;  // where the endpoint and the ordinary peer are
  std::string peer;
  bool fills_the_peers_room = false;  // the strangers hold every place the peer could take
  // What the strangers hold together at most: one source's or one block's share when they
  // count as one, however many addresses or keys they have.
  size_t strangers_hold_at_most = EndpointCore::kHandshakeLimits.total;
};

// The endpoint faces strangers whose handshakes fill every place they may take; once
// those have been still a while, an ordinary peer dials it three times in a row.
void face_strangers(const Case& c, TestRelay* relay) {
  SCOPED_TRACE(c.name);
  FakeClock clock;  // outlives the runtime, whose last handlers may still read it
  Runtime rt;
  std::shared_ptr<Endpoint> target;
  if (relay) {
    target = test_support::homed_endpoint(rt, *relay, clock, kAlpn, 10s);
  } else {
    target = *Endpoint::builder().alpn(kAlpn, test_support::echo).bind_addr(at(c.target)).clock(clock).bind(rt.ex());
  }
  const EndpointAddr reach = relay ? EndpointAddr{target->id(), {relay->url()}, {}}
                                   : EndpointAddr{target->id(), {}, {target->local_addr()}};

  std::vector<std::shared_ptr<Endpoint>> strangers;
  for (auto& a : c.strangers) strangers.push_back(test_support::stranger_endpoint(rt.ex(), at(a)));
  for (int i = 0; i < c.relay_strangers; ++i) {
    strangers.push_back(test_support::homed_endpoint(rt, *relay, system_clock(), "", 5min));
  }
  for (auto& s : strangers) test_support::start_half_open(*s, reach, kAlpn, c.dials);
  // Every start has been seen: it holds a place, or held one and gave it up, or was
  // refused, or was sent a Retry (which the stranger drops).
  const size_t starts = strangers.size() * size_t(c.dials);
  auto core = target->core();
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return test_support::held(*target).all + core->handshakes_replaced + core->handshakes_refused +
                   core->handshakes_retried >=
               starts;
      },
      60s));
  const uint64_t replaced = core->handshakes_replaced;

  TransportConfig quick;
  quick.handshake_timeout = 5s;  // a dial that waits for a place fails
  std::shared_ptr<Endpoint> peer;
  if (relay) {
    peer = test_support::homed_endpoint(rt, *relay, system_clock(), "", 5s);
  } else {
    peer = *Endpoint::builder().bind_addr(at(c.peer)).transport(quick).bind(rt.ex());
  }
  for (int round = 0; round < 3; ++round) {
    // The strangers' handshakes have made no progress for a while, and their budgets are
    // full again: they go on starting handshakes as they please.
    clock.advance(EndpointCore::kHandshakeStall + 1s);
    auto conn = rt.run(peer->connect(reach, kAlpn));
    ASSERT_TRUE(conn.ok()) << "dial " << round << ": " << conn.error().to_string();
    EXPECT_EQ(rt.run(test_support::echo_text(*conn, "through")), "through");
    conn->close(0, "bye");
  }
  const auto h = test_support::held(*target);
  EXPECT_GT(h.all, 0u) << "the strangers keep what is theirs";
  if (c.fills_the_peers_room) {
    EXPECT_GT(core->handshakes_replaced, replaced) << "the first dial took a stranger's place";
  }
  // The peer's handshakes are over: what is held is the strangers'.
  EXPECT_LE(h.all, c.strangers_hold_at_most);
  EXPECT_LE(h.most_of_a_source, EndpointCore::kHandshakeLimits.per_source);
  EXPECT_LE(h.most_of_a_block, EndpointCore::kHandshakeLimits.per_block);
  for (auto& s : strangers) s->close();
}

std::vector<std::string> addresses(int n, const std::function<std::string(int)>& nth) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(nth(i));
  return out;
}

TEST(HalfOpenHandshakes, StrangersOnManyIpv4AddressesOrThroughARelayLeaveRoomForAPeer) {
  test_support::CertificateDir dir("half-open");
  if (HasFatalFailure()) return;
  TestRelay relay(dir.path());
  // Eight addresses with twenty handshakes each fill every place there is.
  face_strangers({.name = "eight IPv4 addresses",
                  .strangers = addresses(8, [](int i) { return "127.0.2." + std::to_string(i); }),
                  .dials = 20,
                  .target = "127.0.0.1",
                  .peer = "127.0.0.1",
                  .fills_the_peers_room = true},
                 nullptr);
  // Keys cost nothing: twelve of them with twelve handshakes each would fill every place
  // if each key counted alone.
  face_strangers(
      {.name = "fresh keys through the relay",
       .relay_strangers = 12,
       .dials = 12,
       .fills_the_peers_room = true,
       .strangers_hold_at_most = EndpointCore::kHandshakeLimits.per_block},
      &relay);
}

TEST(HalfOpenHandshakes, TheManyAddressesOfOneIpv6HostOrSiteCountAsOne) {
  const Case cases[] = {
      {.name = "forty addresses of one /64",
       .strangers = addresses(40, [](int i) { return "2001:db8:1::" + std::to_string(i); }),
       .dials = 4,
       .target = "2001:db8:ff::1",
       .peer = "2001:db8:2::1",
       .strangers_hold_at_most = EndpointCore::kHandshakeLimits.per_source},
      {.name = "forty /64s of one /48",
       .strangers = addresses(40, [](int i) { return "2001:db8:1:" + std::to_string(i) + "::1"; }),
       .dials = 4,
       .target = "2001:db8:ff::1",
       .peer = "2001:db8:2::1",
       .strangers_hold_at_most = EndpointCore::kHandshakeLimits.per_block},
  };
  for (const auto& c : cases) {
    std::vector<std::string> all = c.strangers;
    all.push_back(c.target);
    all.push_back(c.peer);
    if (!in_network_namespace(all, [&] { face_strangers(c, nullptr); })) {
      GTEST_SKIP() << "no network namespace here";
    }
  }
}

// The endpoint in a process of its own (kvtool p2p serve), with strangers on sixteen
// addresses starting twenty handshakes each and never finishing them, more than it has
// places for: dials from processes of their own (kvtool p2p dial, on its usual handshake
// time-out) connect one after another meanwhile.
TEST(HalfOpenHandshakes, AnEndpointInItsOwnProcessServesDialsWhileStrangersHoldItsHandshakes) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  kv::testing::TempDir dir;
  kv::testing::ToolProcess server(
      kvtool, {"p2p", "serve", "--key", (dir / "server.key").string(), "--alpn", kAlpn, "--bind", "127.0.0.1:0"},
      std::nullopt);
  ASSERT_EQ(server.failure(), "");
  const std::string addr_json = server.line(60s);
  auto addr = addr_from_json_text(addr_json);
  ASSERT_TRUE(addr.ok()) << addr_json;

  Runtime rt;
  std::vector<std::shared_ptr<Endpoint>> strangers;
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> answers;
  for (const auto& a : addresses(16, [](int i) { return "127.0.4." + std::to_string(i); })) {
    strangers.push_back(test_support::stranger_endpoint(rt.ex(), at(a)));
    answers.push_back(test_support::start_half_open(*strangers.back(), *addr, kAlpn, 20));
  }
  // The strangers have had as many answers as the endpoint has places: all are taken.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        uint64_t n = 0;
        for (auto& a : answers) n += *a;
        return n >= EndpointCore::kHandshakeLimits.total;
      },
      60s));

  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto dial = process::run({.program = kvtool,
                              .args = {"p2p", "dial", addr_json, "--alpn", kAlpn},
                              .time_limit = std::chrono::seconds(90)});
    ASSERT_TRUE(dial.ok()) << dial.error().to_string();
    EXPECT_TRUE(dial->success() && dial->out.find("\"ok\":true") != std::string::npos)
        << "dial " << i << ": " << dial->out;
    std::cerr << "dial " << i << " beside the strangers: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  }
  for (auto& s : strangers) s->close();
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
