// The relay server against peers the endpoint code never is: silent, slow and too many.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "core/src/fs.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "p2p/src/relay_client.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/kvrelay_process.h"
#include "p2p/tests/relay_peer.h"
#include "p2p/tests/test_certificate.h"

extern char** environ;

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using namespace relay_proto;
using test_support::closed_within;
using test_support::RelayPeer;
using test_support::tcp_connect;

// Waits (in real time, bounded) for the server's loop to catch up with what a peer did.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A TLS peer's next read fails because the server closed, not because nothing came.
bool closed_by_server(RelayPeer& p) {
  for (;;) {
    auto f = p.next();
    if (!f) return f.error().kind() != ErrorKind::TimedOut;
  }
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("relay-server-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test_support::make_loopback_certificate(dir);
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  void start(RelayLimits limits) {
    auto s = RelayServer::start("127.0.0.1:0", (dir / "cert.pem").string(), (dir / "key.pem").string(), {}, clock,
                                limits);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server = std::move(*s);
    url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  }
  RelayPeer peer() {
    auto p = RelayPeer::connect(url, 20s);
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return std::move(*p);
  }

  std::filesystem::path dir;
  FakeClock clock;
  std::unique_ptr<RelayServer> server;
  std::string url;
};

TEST_F(RelayServerTest, SilentConnectionsAreClosedAtTheirDeadlines) {
  const RelayLimits limits{.handshake_time = 10s, .idle_time = 60s};
  start(limits);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    // Opens the connection; the returned check says whether the server has closed it.
    std::function<std::function<bool()>()> open;
  };
  std::vector<Case> cases = {
      {"TCP that never starts TLS", limits.handshake_time,
       [&] {
         int fd = tcp_connect(server->port());
         return [fd] {
           bool closed = closed_within(fd, 5s);
           ::close(fd);
           return closed;
         };
       }},
      {"TLS that never says hello", limits.handshake_time,
       [&] {
         auto p = std::make_shared<RelayPeer>(peer());
         return [p] { return closed_by_server(*p); };
       }},
      {"an endpoint quiet after its hello", limits.idle_time,
       [&] {
         auto p = std::make_shared<RelayPeer>(peer());
         EXPECT_TRUE(p->hello(SecretKey::generate()).ok());
         return [p] { return closed_by_server(*p); };
       }},
      {"a lookup client quiet after its request", limits.idle_time,
       [&] {
         auto p = std::make_shared<RelayPeer>(peer());
         EXPECT_TRUE(p->send(FrameType::Resolve, std::string(32, 'i')).ok());
         for (auto f = p->next(); f && f->type != FrameType::NotFound;) f = p->next();
         return [p] { return closed_by_server(*p); };
       }},
  };
  for (auto& c : cases) {
    auto closed = c.open();
    ASSERT_TRUE(eventually([&] { return server->connections() == 1; })) << c.name;
    clock.advance(c.limit - 1ms);
    server->check_deadlines();
    EXPECT_EQ(server->connections(), 1u) << c.name;
    clock.advance(1ms);
    server->check_deadlines();
    EXPECT_EQ(server->connections(), 0u) << c.name;
    EXPECT_TRUE(closed()) << c.name;
  }
}

TEST_F(RelayServerTest, PastItsBoundsTheOldestUnidentifiedConnectionGivesWay) {
  start({.max_connections = 4, .max_per_source = 3});
  ASSERT_FALSE(HasFatalFailure());
  const auto key = SecretKey::generate();
  auto endpoint = peer();
  ASSERT_TRUE(endpoint.hello(key).ok());
  int r1 = tcp_connect(server->port());
  ASSERT_TRUE(eventually([&] { return server->connections() == 2; }));
  int r2 = tcp_connect(server->port());
  ASSERT_TRUE(eventually([&] { return server->connections() == 3; }));
  // 127.0.0.1 is at its bound: its oldest silent connection goes, not the endpoint.
  int r3 = tcp_connect(server->port());
  EXPECT_TRUE(closed_within(r1, 5s));
  int s1 = tcp_connect(server->port(), "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return server->connections() == 4; }));
  // All four places are taken: the oldest silent one of any source goes.
  int s2 = tcp_connect(server->port(), "127.0.0.2");
  EXPECT_TRUE(closed_within(r2, 5s));
  server->check_deadlines();
  for (int fd : {r3, s1, s2}) EXPECT_FALSE(closed_within(fd, 0ms));
  // The endpoint is still served.
  ASSERT_TRUE(endpoint.send_to(key.public_key(), "still here").ok());
  auto f = endpoint.next();
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->payload.substr(32), "still here");
  for (int fd : {r1, r2, r3, s1, s2}) ::close(fd);
}

// An admitted endpoint with nothing to send keeps its place past the relay's idle time: its
// client speaks up before the relay would close it, and is never admitted a second time.
TEST_F(RelayServerTest, AnEndpointWithNothingToSendKeepsItsPlace) {
  const RelayLimits limits{.idle_time = RelayClient::kKeepAlive + 60s};
  start(limits);
  ASSERT_FALSE(HasFatalFailure());
  RelayClient client(url, SecretKey::generate(), std::nullopt, [](const EndpointId&, std::string) {}, clock);
  std::atomic<int> readmitted = 0;
  client.on_readmitted([&] { ++readmitted; });
  client.start();
  ASSERT_TRUE(client.wait_ready(10s).ok());
  for (int round = 0; round < 3; ++round) {
    // Three keep-alive times in all: more than twice the relay's idle time.
    const uint64_t heard = server->frames_received();
    clock.advance(RelayClient::kKeepAlive);
    ASSERT_TRUE(eventually([&] { return server->frames_received() > heard; })) << "no keep-alive in round " << round;
    // Answered before time moves on, as it would be long before the client's limit.
    ASSERT_TRUE(eventually([&] { return client.state() == RelayClient::State::Admitted; })) << round;
    server->check_deadlines();
    ASSERT_EQ(server->connections(), 1u) << "closed in round " << round;
  }
  EXPECT_EQ(readmitted, 0);
  EXPECT_TRUE(client.ready());
}

TEST_F(RelayServerTest, AReceiverThatDoesNotReadHoldsUpNoOneElse) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const auto a_key = SecretKey::generate(), b_key = SecretKey::generate(), c_key = SecretKey::generate();
  auto a = peer(), b = peer(), c = peer();
  ASSERT_TRUE(a.hello(a_key).ok());
  ASSERT_TRUE(b.hello(b_key).ok());
  ASSERT_TRUE(c.hello(c_key).ok());
  // Far more than the sockets between the relay and c hold; c reads none of it.
  const std::string big(60'000, 'c');
  for (int i = 0; i < 250; ++i) {
    auto st = a.send_to(c_key.public_key(), big);
    ASSERT_TRUE(st.ok()) << i << ": " << st.error().to_string();
  }
  ASSERT_TRUE(a.send_to(b_key.public_key(), "for b").ok());
  auto f = b.next();
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->type, FrameType::Recv);
  EXPECT_EQ(f->payload, std::string(reinterpret_cast<const char*>(a_key.public_key().bytes().data()), 32) + "for b");
  EXPECT_GT(server->dropped(), 0u);
}

// kvrelay, run as its own process whose open-file limit is then lowered below what a
// flood of connections takes: it keeps accepting and answering lookups.
TEST_F(RelayServerTest, KvrelayAtItsOpenFileLimitKeepsAnsweringLookups) {
  test_support::KvrelayProcess relay;
  ASSERT_TRUE(relay.start(std::string(KV_BINARY_DIR) + "/p2p/kvrelay", dir));
  rlimit low{test_support::open_files(relay.pid) + 6, 0};
  rlimit old{};
  ASSERT_EQ(::prlimit(relay.pid, RLIMIT_NOFILE, nullptr, &old), 0);
  low.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(relay.pid, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> flood;
  for (int i = 0; i < 30; ++i) flood.push_back(tcp_connect(relay.port));
  const auto key = SecretKey::generate();
  LookupConn lookup(relay.url(), 10s);
  const auto record =
      LookupRecord::make(key, 1, static_cast<uint64_t>(std::time(nullptr)) + 600, relay.url(), {}).encode();
  auto published = lookup.publish(record);
  ASSERT_TRUE(published.ok()) << published.error().to_string();
  auto found = lookup.resolve(key.public_key());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(*found, record);
  for (int fd : flood) ::close(fd);
  // Still there, and it said so once.
  EXPECT_TRUE(relay.running());
  auto said = fs::read_file(relay.err);
  ASSERT_TRUE(said.ok());
  size_t lines = 0;
  for (size_t at = said->find("couldn't accept"); at != std::string::npos; at = said->find("couldn't accept", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << *said;
}

// kvrelay under the task limit its systemd unit sets, holding thousands of silent
// connections and relaying between identified peers: its threads never grow with its
// connections, so the limit never refuses it one. Where the machine lets the test make a
// control group, the kernel enforces the unit's limit on it as systemd would.
TEST_F(RelayServerTest, KvrelayHoldsAFloodWithinItsUnitsTaskLimit) {
  const auto folder = std::filesystem::path(KV_TEST_DATA).parent_path().parent_path();
  const long tasks_max = test_support::unit_tasks_max(folder / "kvrelay" / "kvrelay.service");
  ASSERT_GT(tasks_max, 0);

  test_support::TaskLimit limit;
  test_support::KvrelayProcess relay;
  ASSERT_TRUE(relay.start(std::string(KV_BINARY_DIR) + "/p2p/kvrelay", dir));
  const bool enforced = limit.place(relay.pid, tasks_max);
  if (!enforced) std::cerr << "no control group can be made here: only kvrelay's thread count is checked\n";
  long most_threads = 0;
  const auto sample = [&] { most_threads = std::max(most_threads, test_support::proc_status(relay.pid, "Threads")); };

  std::vector<int> flood;
  for (int i = 0; i < 2000; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 50);
    int fd = tcp_connect(relay.port, from.c_str());
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
    if (i % 250 == 0) sample();
  }
  std::vector<std::pair<SecretKey, RelayPeer>> peers;
  for (int i = 0; i < 40; ++i) {
    auto key = SecretKey::generate();
    auto p = RelayPeer::connect(relay.url(), 20s);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    ASSERT_TRUE(p->hello(key).ok());
    peers.emplace_back(std::move(key), std::move(*p));
  }
  sample();
  for (size_t i = 0; i < peers.size(); ++i) {
    auto& [key, p] = peers[i];
    ASSERT_TRUE(p.send_to(peers[(i + 1) % peers.size()].first.public_key(), "hi").ok());
  }
  for (auto& [key, p] : peers) {
    auto f = p.next();
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(f->type, FrameType::Recv);
  }
  sample();
  const auto key = SecretKey::generate();
  LookupConn lookup(relay.url(), 10s);
  const auto record =
      LookupRecord::make(key, 1, static_cast<uint64_t>(std::time(nullptr)) + 600, relay.url(), {}).encode();
  ASSERT_TRUE(lookup.publish(record).ok());
  auto found = lookup.resolve(key.public_key());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(*found, record);
  for (int fd : flood) ::close(fd);

  EXPECT_TRUE(relay.running());
  EXPECT_GT(most_threads, 0);
  EXPECT_LE(most_threads, tasks_max);
  if (enforced) {
    EXPECT_EQ(limit.refused(), 0);
  }
}

}  // namespace
}  // namespace kv::p2p
