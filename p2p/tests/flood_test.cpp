// Strangers flooding an endpoint with packets of no connection, through its home relay
// and directly: the endpoint stays reachable, answers only within its budget and holds
// bounded queues.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "core/tests/tool_process.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::echo_text;
using test_support::Runtime;
using test_support::Stranger;
using test_support::TestRelay;

constexpr const char* kAlpn = "test/echo/1";

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("flood-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test_support::make_loopback_certificate(dir);
    if (HasFatalFailure()) return;
    relay = std::make_unique<TestRelay>(dir);
  }
  void TearDown() override {
    relay.reset();
    ::unsetenv("KV_P2P_RELAY_CA");
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<Endpoint> endpoint(Runtime& rt, Clock& clock, bool serves) {
    return test_support::homed_endpoint(rt, *relay, clock, serves ? kAlpn : "", 5s);
  }
  std::string dial_and_echo(Runtime& rt, Endpoint& from, EndpointAddr to) {
    auto conn = rt.run(from.connect(std::move(to), kAlpn));
    if (!conn) return "error: " + conn.error().to_string();
    auto back = rt.run(echo_text(*conn, "still here"));
    conn->close(0, "bye");
    return back;
  }

  std::filesystem::path dir;
  std::unique_ptr<TestRelay> relay;
};

// A stranger with a fresh key sends 1,200-byte datagrams of no connection to the
// endpoint's id and never reads its own relay connection; the relay either keeps
// reading the endpoint (and drops what the stranger doesn't take) or stops reading it,
// as one whose thread for the stranger is stuck.
TEST_F(Flood, AStrangerFloodingThroughTheHomeRelayNeitherFreezesTheEndpointNorGetsAnswers) {
  struct Case {
    const char* name;
    bool relay_stalls;
    // For a stalled relay, enough that answering each would fill the buffers of the
    // endpoint's connection to it (4 MiB).
    size_t packets;
  };
  for (const Case& c : {Case{"the relay reads the endpoint", false, 5'000},
                        Case{"the relay stops reading the endpoint", true, 80'000}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;  // still: the answer budget never refills; outlives the runtime
    Runtime rt;
    auto target = endpoint(rt, clock, true);
    auto dialer = endpoint(rt, system_clock(), false);
    Stranger stranger(relay->url(), target->id());
    ASSERT_TRUE(stranger.ready());
    if (c.relay_stalls) relay->stall(target->id(), true);
    ASSERT_TRUE(stranger.flood(c.packets, 100, 1));
    ASSERT_TRUE(test_support::eventually([&] { return relay->sent(stranger.id(), target->id()) == c.packets; }, 60s));

    EXPECT_EQ(dial_and_echo(rt, *dialer, EndpointAddr{target->id(), {}, {target->local_addr()}}), "still here")
        << "directly";
    if (!c.relay_stalls) {
      EXPECT_EQ(dial_and_echo(rt, *dialer, EndpointAddr{target->id(), {relay->url()}, {}}), "still here")
          << "through the relay";
      EXPECT_LE(relay->sent(target->id(), stranger.id()), uint64_t(AnswerBudget::kSourceBurst));
    }
    auto core = target->core();
    EXPECT_LE(core->unknown_answered.load(), uint64_t(AnswerBudget::kSourceBurst));
    EXPECT_GT(core->unknown_unanswered.load(), 0u);
    EXPECT_LE(core->relay_client(relay->url(), std::nullopt, false)->queued_bytes(), RelayClient::kMaxQueuedBytes);
    EXPECT_LE(core->relay_inbound(), EndpointCore::kMaxRelayInbound);
    if (c.relay_stalls) relay->stall(target->id(), false);
  }
}

// Strangers spraying packets of no connection straight at the endpoint's socket, each
// from an address of its own: resets go out within the budget per source and in all,
// and the budget comes back with time.
TEST_F(Flood, StrangersSprayingTheSocketGetResetsOnlyWithinTheBudget) {
  // The clock outlives the runtime, whose last handlers may free what still reads it.
  FakeClock clock;
  Runtime rt;
  auto target = endpoint(rt, clock, true);
  const SocketAddr to = target->local_addr();
  constexpr int kSources = 8;
  constexpr int kPackets = 100;
  std::vector<int> socks;
  for (int i = 0; i < kSources; ++i) socks.push_back(test_support::udp_socket_of_own(i));
  sockaddr_in dest = test_support::loopback_port(to.port());
  std::mt19937_64 rng(7);
  // Sends every source's packets, then counts the answers each gets until quiet.
  auto round = [&] {
    for (int i = 0; i < kPackets; ++i) {
      for (int fd : socks) {
        auto p = test_support::stranger_packet(rng, false);
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
      }
    }
    std::vector<int> answers(kSources);
    std::vector<pollfd> fds;
    for (int fd : socks) fds.push_back(pollfd{fd, POLLIN, 0});
    char buf[2048];
    while (::poll(fds.data(), fds.size(), 500) > 0) {
      for (int i = 0; i < kSources; ++i) {
        if (fds[i].revents & POLLIN) {
          if (::recv(socks[i], buf, sizeof buf, 0) > 0) ++answers[i];
        }
      }
    }
    return answers;
  };
  auto check = [&](const std::vector<int>& answers) {
    int total = 0;
    for (int n : answers) {
      EXPECT_LE(n, int(AnswerBudget::kSourceBurst));
      total += n;
    }
    EXPECT_LE(total, int(AnswerBudget::kBurst));
    EXPECT_GT(total, 0) << "an endpoint that lost a connection still tells its peer";
  };
  check(round());
  // Still no time passed: nothing more.
  for (int n : round()) EXPECT_EQ(n, 0);
  // Time refills the buckets, up to their size.
  clock.advance(60s);
  check(round());
  for (int fd : socks) ::close(fd);
}

// Strangers sending bytes shaped like Initials, straight at the socket and through the
// home relay: none costs the endpoint a connection, a TLS session or an answer, and a
// peer's real Initial still gets through.
TEST_F(Flood, InitialsThatDontOpenSetUpNoConnection) {
  FakeClock clock;
  Runtime rt;
  auto target = endpoint(rt, clock, true);
  auto dialer = endpoint(rt, clock, false);
  // Within the socket's buffer and the endpoint's relayed backlog, so that none is lost.
  constexpr size_t kSprayed = 3000;
  constexpr size_t kRelayed = 500;
  Stranger stranger(relay->url(), target->id());
  ASSERT_TRUE(stranger.ready());
  ASSERT_TRUE(stranger.flood(kRelayed, 1, 3));
  const int fd = test_support::udp_socket_of_own(0);
  const sockaddr_in dest = test_support::loopback_port(target->local_addr().port());
  std::mt19937_64 rng(11);
  for (size_t i = 0; i < kSprayed; ++i) {
    const auto p = test_support::stranger_packet(rng, true);
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  }
  auto core = target->core();
  ASSERT_TRUE(test_support::eventually([&] { return core->initials_unopened.load() == kSprayed + kRelayed; }, 60s))
      << core->initials_unopened.load();
  EXPECT_EQ(core->server_conns_made.load(), 0u);
  EXPECT_EQ(core->handshakes_retried.load(), 0u);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "an answer to junk";
  ::close(fd);

  EXPECT_EQ(dial_and_echo(rt, *dialer, EndpointAddr{target->id(), {}, {target->local_addr()}}), "still here");
  EXPECT_EQ(core->server_conns_made.load(), 1u);
}

// The process's resident memory in KiB, from /proc.
uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The endpoint in a process of its own (kvtool p2p serve), four strangers flooding it
// through its home relay without reading, and the relay no longer reading the endpoint
// (as one whose thread for a stranger is stuck): dials straight to it keep succeeding,
// and its memory stays within bounds.
TEST_F(Flood, AnEndpointInItsOwnProcessStaysDialableAndBoundedUnderStrangersFloods) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  kv::testing::ToolProcess server(kvtool,
                                  {"p2p", "serve", "--key", (dir / "server.key").string(), "--alpn", kAlpn, "--relay",
                                   relay->url(), "--bind", "127.0.0.1:0"},
                                  std::nullopt,
                                  // Memory freed goes back at once, not into a sanitizer's quarantine.
                                  {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
  ASSERT_EQ(server.failure(), "");
  auto addr = addr_from_json_text(server.line(60s));
  ASSERT_TRUE(addr.ok());
  ASSERT_TRUE(test_support::eventually([&] { return relay->admitted(addr->id); }, 20s));
  const EndpointAddr direct{addr->id, {}, addr->direct};
  Runtime rt;
  auto dialer = endpoint(rt, system_clock(), false);
  ASSERT_EQ(dial_and_echo(rt, *dialer, direct), "still here");
  const uint64_t before = rss_kib(server.pid());

  constexpr int kStrangers = 4;
  std::vector<std::unique_ptr<Stranger>> strangers;
  std::vector<std::thread> floods;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(std::make_unique<Stranger>(relay->url(), addr->id));
    ASSERT_TRUE(strangers.back()->ready());
  }
  relay->stall(addr->id, true);
  for (int i = 0; i < kStrangers; ++i) floods.emplace_back([&, i] { strangers[i]->flood(20'000, 100, uint64_t(i)); });
  for (auto& t : floods) t.join();
  ASSERT_TRUE(test_support::eventually(
      [&] {
        uint64_t n = 0;
        for (auto& st : strangers) n += relay->sent(st->id(), addr->id);
        return n == kStrangers * 20'000u;
      },
      60s));
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dial_and_echo(rt, *dialer, direct), "still here") << "dial " << i;
    std::cerr << "dial " << i << " during the flood: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  }
  const uint64_t after = rss_kib(server.pid());
  std::cerr << relay->delivered(addr->id) / 1000000 << " MB reached the endpoint; resident memory: " << before / 1024
            << " MiB before, " << after / 1024 << " MiB after the flood\n";
  EXPECT_LT(after, before + 64 * 1024);
  relay->stall(addr->id, false);
}

}  // namespace
}  // namespace kv::p2p
