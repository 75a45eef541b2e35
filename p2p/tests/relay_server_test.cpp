// The relay server against peers the endpoint code never is: silent, slow and too many.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "core/src/fs.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "p2p/src/relay_client.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/kvrelay_process.h"
#include "p2p/tests/relay_peer.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

extern char** environ;

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using namespace relay_proto;
using test_support::closed_within;
using test_support::id_bytes;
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

// The relay's end of the connection whose other end is `fd` (the relay serves in this
// process), or -1.
int relay_end_of(int fd) {
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int other = std::atoi(it->path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (other != fd && ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && peer_len == len &&
        std::memcmp(&peer, &mine, len) == 0) {
      return other;
    }
  }
  return -1;
}

// Bytes written to `fd` that the relay, at `relay_end`, has not read yet.
int unread_by_relay(int fd, int relay_end) {
  int unsent = 0, unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || ::ioctl(relay_end, FIONREAD, &unread) != 0) return -1;
  return unsent + unread;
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
  RelayClient client(url, SecretKey::generate(), std::nullopt, [](const EndpointId&, std::string, const Source*) {}, clock);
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
  EXPECT_EQ(f->payload, id_bytes(a_key.public_key()) + "for b");
  EXPECT_GT(server->dropped(), 0u);
}

// An endpoint that never reads, refused for what it publishes (its fifth record signed by
// a key not its own) while what the relay has for it can't go out. It goes on sending; the
// relay reads what it sends only to drop it, and closes it at its closing deadline all the
// same, with no more time for what it sent meanwhile.
TEST_F(RelayServerTest, ARefusedConnectionThatNeverReadsIsClosedAtItsDeadline) {
  start({.closing_time = 10s});
  ASSERT_FALSE(HasFatalFailure());
  const auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
  auto a = RelayPeer::over(tcp_connect(server->port(), nullptr, "127.0.0.1", 4096), 20s);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(a->hello(a_key).ok());
  auto b = peer();
  ASSERT_TRUE(b.hello(b_key).ok());
  // b fills what waits for a, which reads nothing: the relay's writes to it are held up.
  const std::string big(60'000, 'b');
  uint64_t frames = 2;  // the hellos
  for (; server->dropped() == 0; ++frames) ASSERT_TRUE(b.send_to(a_key.public_key(), big).ok());

  auto forged = LookupRecord::make(SecretKey::generate(), 1, system_clock().unix_seconds() + 600, "", {});
  forged.id = a_key.public_key();
  for (size_t i = 0; i <= RelayLimits{}.bad_signatures; ++i) ASSERT_TRUE(a->send(FrameType::Publish, forged.encode()));
  frames += RelayLimits{}.bad_signatures + 1;
  ASSERT_TRUE(eventually([&] { return server->frames_received() == frames; })) << server->frames_received();

  const int relay_end = relay_end_of(a->fd());
  ASSERT_GE(relay_end, 0);
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> sent{0};
  std::thread chatter([&] {
    while (sending && a->send(FrameType::Resolve, std::string(32, 'r'))) {
      ++sent;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int step = 0; step < 9; ++step) {
    clock.advance(1s);
    // What it sends once the clock has moved reaches the relay, which reads all of it,
    // before the deadlines are checked.
    const uint64_t before = sent;
    ASSERT_TRUE(eventually([&] { return sent > before && unread_by_relay(a->fd(), relay_end) == 0; }))
        << "step " << step + 1 << ": " << sent - before << " frames sent, "
        << unread_by_relay(a->fd(), relay_end) << " bytes unread by the relay";
    server->check_deadlines();
    ASSERT_EQ(server->connections(), 2u) << "closed after " << step + 1 << " s";
  }
  clock.advance(1s);
  server->check_deadlines();
  EXPECT_EQ(server->connections(), 1u);
  sending = false;
  chatter.join();
  EXPECT_TRUE(closed_within(a->fd(), 5s));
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

// kvrelay as its own process against strangers from many source addresses.
class KvrelayTest : public RelayServerTest {
 protected:
  void TearDown() override {
    relay.stop();
    RelayServerTest::TearDown();
  }
  void start_relay(const std::vector<std::string>& options) {
    ASSERT_TRUE(relay.start(std::string(KV_BINARY_DIR) + "/p2p/kvrelay", dir, options));
  }
  // A TLS connection from 127.0.0.N.
  Result<RelayPeer> from(int n) {
    return RelayPeer::over(tcp_connect(relay.port, ("127.0.0." + std::to_string(n)).c_str()), 20s);
  }
  // A record of `key` as large as records get, valid for `life`.
  static std::string big_record(const SecretKey& key, std::chrono::seconds life) {
    std::vector<SocketAddr> direct;
    for (int i = 0; i < int(kMaxRecordDirect); ++i) {
      direct.emplace_back(asio::ip::make_address("2001:db8::" + std::to_string(i + 1)), uint16_t(40000 + i));
    }
    return LookupRecord::make(key, 1, system_clock().unix_seconds() + uint64_t(life.count()),
                              "https://relay.example/" + std::string(400, 'r'), direct)
        .encode();
  }

  test_support::KvrelayProcess relay;
};

// How many of `peers` the relay has closed, waiting up to `limit` for news.
size_t closed_count(std::vector<RelayPeer>& peers, std::chrono::milliseconds limit) {
  std::vector<pollfd> open;
  for (auto& p : peers) open.push_back({p.fd(), POLLIN, 0});
  size_t closed = 0;
  for (auto until = std::chrono::steady_clock::now() + limit; !open.empty();) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(open.data(), open.size(), int(std::max<long>(left.count(), 0))) <= 0) break;
    for (size_t i = 0; i < open.size();) {
      char buf[4096];
      if (open[i].revents && ::recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
        ++closed;
        open.erase(open.begin() + long(i));
      } else {
        open[i++].revents = 0;
      }
    }
  }
  return closed;
}

// Strangers from four addresses hold every place with connections that said who they are
// (half as endpoints with keys they just made, half with one lookup request). An endpoint
// from a fifth address is still admitted, publishes, and is found from a sixth; each
// newcomer took the place of one stranger.
TEST_F(KvrelayTest, IdentifiedStrangersHoldingEveryPlaceStillLetANewcomerIn) {
  start_relay({"--max-connections", "40", "--connections-per-source", "20"});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<RelayPeer> strangers;
  for (int i = 0; i < 40; ++i) {
    auto p = from(2 + i % 4);
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().to_string();
    if (i % 2) {
      ASSERT_TRUE(p->hello(SecretKey::generate()).ok()) << i;
    } else {
      ASSERT_TRUE(p->next().ok());  // the challenge
      ASSERT_TRUE(p->send(FrameType::Resolve, std::string(32, 's')).ok());
      auto f = p->next();
      ASSERT_TRUE(f.ok() && f->type == FrameType::NotFound) << i;
    }
    strangers.push_back(std::move(*p));
  }

  const auto key = SecretKey::generate();
  auto newcomer = from(9);
  ASSERT_TRUE(newcomer.ok()) << newcomer.error().to_string();
  auto admitted = newcomer->hello(key);
  ASSERT_TRUE(admitted.ok()) << admitted.error().to_string();
  const auto record = LookupRecord::make(key, 1, system_clock().unix_seconds() + 600, relay.url(), {}).encode();
  ASSERT_TRUE(newcomer->send(FrameType::Publish, record).ok());
  auto published = newcomer->next();
  ASSERT_TRUE(published.ok() && published->type == FrameType::Published);

  auto asker = from(10);
  ASSERT_TRUE(asker.ok()) << asker.error().to_string();
  ASSERT_TRUE(asker->next().ok());
  ASSERT_TRUE(asker->send(FrameType::Resolve, id_bytes(key.public_key())).ok());
  auto found = asker->next();
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->type, FrameType::Found);
  EXPECT_EQ(found->payload, record);

  EXPECT_EQ(closed_count(strangers, 500ms), 2u);
  EXPECT_EQ(relay.counters()["connections"], 40L);
}

// One IPv6 allocation (a /48) poses as many sources, a /64 each: the relay counts them as
// one block, for connections and for publishes, at four times what one /64 may.
TEST_F(KvrelayTest, AnIpv6AllocationCountsAsOneBlock) {
  test_support::Ipv6Namespace ns;
  if (!ns.made()) GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
  ASSERT_TRUE(relay.start(std::string(KV_BINARY_DIR) + "/p2p/kvrelay", dir,
                          {"--connections-per-source", "2", "--publish-burst", "1", "--publish-interval", "600000"},
                          "[::]:0", ns.prefix()));
  // TLS connections from the /64s numbered `first`.., `each` from every one.
  auto connect = [&](int first, int sources, int each) {
    std::vector<int> fds;
    ns.inside([&] {
      for (int i = 0; i < sources * each; ++i) {
        const std::string from = "2001:db8:1:" + std::to_string(first + i / each) + "::" + std::to_string(1 + i % each);
        fds.push_back(tcp_connect(relay.port, from.c_str(), "::1"));
      }
    });
    std::vector<RelayPeer> peers;
    for (int fd : fds) {
      auto p = RelayPeer::over(fd, 20s);
      if (p && p->next()) peers.push_back(std::move(*p));  // the challenge: not turned away
    }
    return peers;
  };
  // Two from each of ten /64s: the block keeps eight, its newest.
  auto crowd = connect(10, 10, 2);
  EXPECT_EQ(crowd.size(), 2 * kBlockShare);

  // One valid record from each of eight other /64s, which take the crowd's places: the
  // block publishes four.
  auto publishers = connect(30, 2 * kBlockShare, 1);
  EXPECT_EQ(publishers.size(), 2 * kBlockShare);
  size_t published = 0;
  for (auto& p : publishers) {
    const auto key = SecretKey::generate();
    ASSERT_TRUE(
        p.send(FrameType::Publish, LookupRecord::make(key, 1, system_clock().unix_seconds() + 600, "", {}).encode()));
    auto f = p.next();
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    published += f->type == FrameType::Published;
  }
  EXPECT_EQ(published, kBlockShare);
  auto counters = relay.counters();
  EXPECT_EQ(counters["records"], long(kBlockShare));
  EXPECT_EQ(counters["connections"], long(2 * kBlockShare));
}

// Clients ask for a large record thousands of times and read no answer: what the relay
// holds for each stays within its bound (256 KiB), however much they asked. Once they
// read, every request is answered, also those that waited, already read, with nothing
// more coming from the client.
TEST_F(KvrelayTest, LookupsNeverReadHoldNoMoreThanTheBound) {
  {
    // Under the address sanitizer every freed answer would stay resident in its quarantine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string kept = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (kept + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    start_relay({});
    ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  }
  ASSERT_FALSE(HasFatalFailure());
  const auto key = SecretKey::generate();
  const std::string record = big_record(key, 600s);
  LookupConn publisher(relay.url(), 10s);
  ASSERT_TRUE(publisher.publish(record).ok());
  std::string asks;
  while (asks.size() < 64 * 1024) {
    asks += encode(FrameType::Resolve, id_bytes(key.public_key()));
  }
  const long per_client = long(asks.size() / 37);

  constexpr int kClients = 40;
  std::vector<RelayPeer> clients;
  for (int i = 0; i < kClients; ++i) {
    auto p = RelayPeer::connect(relay.url(), 20s);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    ASSERT_TRUE(p->next().ok());  // the challenge
    clients.push_back(std::move(*p));
  }
  const long before_kib = test_support::proc_status(relay.pid, "VmHWM");
  for (auto& c : clients) ASSERT_TRUE(c.write_raw(asks).ok());
  // Until the relay has taken all it will.
  long frames = -1;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    const long now = relay.counters()["frames"];
    still = now == frames ? still + 1 : 0;
    frames = now;
  }
  // The most it ever held: each client's bound, and what its TLS session and (in a
  // sanitizer's build) the allocator's own bookkeeping add to it. Unbounded, each would
  // have held the answers to all it asked at once, megabytes.
  const long grown_kib = test_support::proc_status(relay.pid, "VmHWM") - before_kib;
  EXPECT_LE(grown_kib, kClients * 640) << frames << " frames taken";

  for (auto& c : clients) {
    long found = 0;
    for (; found < per_client; ++found) {
      auto f = c.next();
      ASSERT_TRUE(f.ok()) << found << ": " << f.error().to_string();
      ASSERT_EQ(f->type, FrameType::Found);
    }
  }
  EXPECT_EQ(relay.counters()["frames"], 1 + kClients * per_client);
}

// Strangers, each with a key it just made and an address of its own from 127.0.0.20 on,
// sending 1,200-byte datagrams of no connection to `to` as fast as the relay takes them;
// with `some_read`, every other one reads what comes back to it. They stop when this ends.
class Flooders {
 public:
  Flooders(uint16_t port, const EndpointId& to, int count, bool some_read) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, to, i, reads = some_read && i % 2] {
        auto p = RelayPeer::over(tcp_connect(port, ("127.0.0." + std::to_string(20 + i)).c_str()), 2s);
        if (!p || !p->hello(SecretKey::generate())) return;
        std::jthread reader;
        if (reads) reader = std::jthread([&] {
          while (flooding_ && p->next().ok()) {
          }
        });
        std::mt19937_64 rng{uint64_t(i)};
        std::string batch;
        while (batch.size() < 64 * 1024) {
          batch += encode(FrameType::Send, id_bytes(to) + test_support::stranger_packet(rng, batch.empty()));
        }
        while (flooding_ && p->write_raw(batch).ok()) {
        }
        ::shutdown(p->fd(), SHUT_RDWR);
      });
    }
  }
  ~Flooders() {
    flooding_ = false;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> flooding_{true};
  std::vector<std::thread> threads_;
};

// Two strangers flood a receiver that reads slower than they send, so that what waits
// for it is always full; a third sender sends now and then. The relay drops only the
// strangers' datagrams: each sender has its own share, and one that holds least is never
// the one that gives way.
TEST_F(KvrelayTest, EachSenderHasItsOwnShareOfAReceiverThatFallsBehind) {
  start_relay({});
  ASSERT_FALSE(HasFatalFailure());
  const auto receiver_key = SecretKey::generate(), sender_key = SecretKey::generate();
  auto receiver = RelayPeer::connect(relay.url(), 20s), sender = RelayPeer::connect(relay.url(), 20s);
  ASSERT_TRUE(receiver.ok() && sender.ok());
  ASSERT_TRUE(receiver->hello(receiver_key).ok() && sender->hello(sender_key).ok());
  const EndpointId to = receiver_key.public_key();
  const std::string from_sender = id_bytes(sender_key.public_key());

  Flooders strangers(relay.port, to, 2, false);
  // The receiver takes about 4 MB/s, far less than the strangers send.
  constexpr int kSent = 40;
  std::atomic<int> got{0};
  std::jthread reading([&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int n = 0; got < kSent && std::chrono::steady_clock::now() < until; ++n) {
      auto f = receiver->next();
      if (!f) return;
      if (f->payload.compare(0, 32, from_sender) == 0) ++got;
      if (n % 4 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // What waits for the receiver is full: the relay drops.
  ASSERT_TRUE(eventually([&] { return relay.counters()["dropped"] > 0; }));
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(sender->send_to(to, std::string(1200, char('a' + i % 26))).ok());
    std::this_thread::sleep_for(10ms);
  }
  reading.join();
  EXPECT_EQ(got, kSent);
}

// Strangers flood an endpoint through its home relay as fast as they can send, with
// fresh keys of their own; two read what comes back to them, two never do. A peer that
// knows only the relay dials the endpoint meanwhile: its handshake gets through in a
// normal dial time, since each sender has only its own share of what waits for the
// endpoint, and the relay serves them in turn.
TEST_F(KvrelayTest, ADialThroughTheRelayGetsThroughAStrangersFlood) {
  start_relay({});
  ASSERT_FALSE(HasFatalFailure());
  constexpr const char* kAlpn = "test/echo/1";
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  test_support::Runtime rt;
  auto target = Endpoint::builder()
                    .alpn(kAlpn, test_support::echo)
                    .relay_map({{relay.url(), std::nullopt}})
                    .bind_addr(lo)
                    .bind(rt.ex());
  ASSERT_TRUE(target.ok()) << target.error().to_string();
  ASSERT_TRUE((*target)->core()->relay_client(relay.url(), std::nullopt, false)->wait_ready(10s).ok());
  const EndpointId to = (*target)->id();

  Flooders strangers(relay.port, to, 4, true);
  // What waits for the endpoint is full: the relay drops.
  ASSERT_TRUE(eventually([&] { return relay.counters()["dropped"] > 0; }));

  TransportConfig quick;
  quick.handshake_timeout = 5s;
  auto dialler = Endpoint::builder().transport(quick).bind_addr(lo).bind(rt.ex());
  ASSERT_TRUE(dialler.ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = rt.run((*dialler)->connect(EndpointAddr{to, {relay.url()}, {}}, kAlpn));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  EXPECT_EQ(rt.run(test_support::echo_text(*conn, "through the flood")), "through the flood");
  const auto dropped = relay.counters()["dropped"];
  std::cerr << "dialled through the flood in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, " << dropped
            << " datagrams dropped\n";
  conn->close(0, "bye");
}

// A stranger sends an endpoint the largest datagrams a Send may carry, again and again.
// The relay tells the endpoint where each sender connects from, which makes a frame
// larger than the Send: past what the endpoint reads, such a datagram is dropped at the
// relay and counted, and the endpoint's session lives on. What fits, with room for any
// origin, reaches it whole, and so do the datagrams after.
TEST_F(KvrelayTest, AStrangersLargestDatagramsEndNoEndpointsSession) {
  start_relay({});
  ASSERT_FALSE(HasFatalFailure());
  // The endpoint's clock never moves: a session it lost would not come back.
  FakeClock still;
  std::mutex mu;
  std::vector<std::string> got;
  const auto key = SecretKey::generate();
  RelayClient endpoint(relay.url(), key, std::nullopt,
                       [&](const EndpointId&, std::string datagram, const Source*) {
                         std::lock_guard lock(mu);
                         got.push_back(std::move(datagram));
                       },
                       still);
  std::atomic<size_t> readmitted{0};
  endpoint.on_readmitted([&] { ++readmitted; });
  endpoint.start();
  ASSERT_TRUE(eventually([&] { return endpoint.ready(); }));
  auto stranger = from(2);
  ASSERT_TRUE(stranger.ok() && stranger->hello(SecretKey::generate()).ok());
  const std::string largest(kMaxPayload - 32, 'L');
  const std::string fits(kMaxPayload - 32 - 9, 'f');  // beside a sender id and an IPv6 origin
  std::vector<std::string> sent;
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto* d : {&largest, &fits}) ASSERT_TRUE(stranger->send_to(key.public_key(), *d).ok());
    const std::string after = "after " + std::to_string(i);
    ASSERT_TRUE(stranger->send_to(key.public_key(), after).ok());
    sent.insert(sent.end(), {fits, after});
  }
  eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= sent.size() || !endpoint.ready();
  });
  EXPECT_TRUE(endpoint.ready()) << "the endpoint lost its session";
  EXPECT_EQ(readmitted.load(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(got == sent) << got.size() << " datagrams of " << sent.size() << " arrived";
  }
  EXPECT_EQ(relay.counters()["dropped"], long(kRounds));
  endpoint.stop();
}

// A connection counts, where strangers share what they may hold, as the address its peer
// dials from, or through a relay as the address the peer connects to the relay from, as
// the relay says, among that relay's sources; never as the path's own stand-in address,
// which is the same for every relayed peer.
TEST_F(KvrelayTest, AConnectionCountsAsWhereItsPeerConnectsFrom) {
  start_relay({});
  ASSERT_FALSE(HasFatalFailure());
  constexpr const char* kAlpn = "test/echo/1";
  test_support::Runtime rt;
  std::mutex mu;
  std::vector<std::string> seen;
  auto target = Endpoint::builder()
                    .alpn(kAlpn,
                          [&](Connection conn) -> asio::awaitable<void> {
                            {
                              std::lock_guard lock(mu);
                              seen.push_back(conn.source().key);
                            }
                            co_await test_support::echo(conn);
                          })
                    .relay_map({{relay.url(), std::nullopt}})
                    .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                    .bind(rt.ex());
  ASSERT_TRUE(target.ok()) << target.error().to_string();
  ASSERT_TRUE((*target)->core()->relay_client(relay.url(), std::nullopt, false)->wait_ready(10s).ok());
  const EndpointId to = (*target)->id();
  const SocketAddr direct = (*target)->local_addr();
  struct Case {
    const char* from;
    bool relayed;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", false, "127.0.0.2"},
      {"127.0.0.3", true, relay.url() + " 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto dialler = Endpoint::builder().bind_addr(SocketAddr(asio::ip::make_address(c.from), 0)).bind(rt.ex());
    ASSERT_TRUE(dialler.ok());
    EndpointAddr at{to, {}, {}};
    if (c.relayed) at.relay_urls = {relay.url()};
    else at.direct = {direct};
    auto conn = rt.run((*dialler)->connect(at, kAlpn));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    EXPECT_EQ(rt.run(test_support::echo_text(*conn, "hello")), "hello");
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.source);
    conn->close(0, "bye");
    (*dialler)->close();
  }
}

// A stranger streams records signed by a key not theirs, connection after connection,
// never waiting for an answer. Every check it costs is paid before it is made: a
// connection may fail a few (RelayLimits::bad_signatures), then it is closed, and each new
// connection is a TLS handshake from its address's budget. Meanwhile a neighbour behind
// the same address publishes on the connection it keeps, and is found from elsewhere.
TEST_F(KvrelayTest, BadlySignedPublishesCostNoMoreThanTheirAddressMayPay) {
  constexpr int kHandshakes = 6;
  start_relay({"--handshake-burst", std::to_string(kHandshakes), "--handshake-interval", "600000"});
  ASSERT_FALSE(HasFatalFailure());
  auto neighbour = from(2);
  ASSERT_TRUE(neighbour.ok()) << neighbour.error().to_string();
  ASSERT_TRUE(neighbour->next().ok());
  ASSERT_TRUE(neighbour->send(FrameType::Resolve, std::string(32, 'n')).ok());
  ASSERT_TRUE(neighbour->next().ok());

  const auto victim = SecretKey::generate();
  auto forged = LookupRecord::make(SecretKey::generate(), 1, system_clock().unix_seconds() + 600, "", {});
  forged.id = victim.public_key();
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += encode(FrameType::Publish, forged.encode());
  int sent = 0, connected = 0, closed = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto p = RelayPeer::over(tcp_connect(relay.port, "127.0.0.2"), 2s);
    if (!p || !p->next()) continue;  // no handshake left for the address
    ++connected;
    if (p->write_raw(stream)) sent += 200;
    for (;;) {
      auto f = p->next();
      if (!f) {
        closed += f.error().kind() != ErrorKind::TimedOut;
        break;
      }
      if (f->type == FrameType::Refused) {
        EXPECT_EQ(f->payload, "too many records not signed by their endpoint's key");
      }
    }
  }
  EXPECT_GE(sent, 200 * (kHandshakes - 1));
  EXPECT_EQ(closed, connected);

  const auto key = SecretKey::generate();
  const auto record = LookupRecord::make(key, 1, system_clock().unix_seconds() + 600, relay.url(), {}).encode();
  ASSERT_TRUE(neighbour->send(FrameType::Publish, record).ok());
  auto published = neighbour->next();
  ASSERT_TRUE(published.ok()) << published.error().to_string();
  EXPECT_EQ(published->type, FrameType::Published) << published->payload;
  LookupConn asker(relay.url(), 10s);
  auto found = asker.resolve(key.public_key());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(*found, record);

  auto counters = relay.counters();
  EXPECT_LE(counters["handshakes"], kHandshakes + 1);
  EXPECT_LE(counters["signature_checks"], counters["handshakes"] * long(RelayLimits{}.bad_signatures + 1) + 1);
}

// A real endpoint publishes its record, valid for an hour as endpoints publish them. Then
// strangers from twenty addresses publish records valid for a day, three times as many as
// the table keeps. The endpoint's record, never looked up yet, is still there: room is
// made from the sources that hold the most.
TEST_F(KvrelayTest, ARealEndpointsFreshRecordOutlastsAFloodOfRecordsFromManySources) {
  start_relay({"--max-records", "200", "--records-per-source", "20", "--publish-burst", "1000"});
  ASSERT_FALSE(HasFatalFailure());
  test_support::Runtime rt;
  auto endpoint = Endpoint::builder()
                      .relay_map({{relay.url(), std::nullopt}})
                      .lookup({relay.url()})
                      .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                      .bind(rt.ex());
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().to_string();
  ASSERT_TRUE(eventually([&] { return relay.counters()["records"] == 1; }));

  for (int source = 10; source < 30; ++source) {
    auto p = from(source);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    ASSERT_TRUE(p->next().ok());
    std::string publishes;
    for (int i = 0; i < 30; ++i) publishes += encode(FrameType::Publish, big_record(SecretKey::generate(), 24h));
    ASSERT_TRUE(p->write_raw(publishes).ok());
    for (int i = 0; i < 30; ++i) {
      auto f = p->next();
      ASSERT_TRUE(f.ok() && f->type == FrameType::Published)
          << source << ": " << (f ? f->payload : f.error().to_string());
    }
  }
  EXPECT_EQ(relay.counters()["records"], 200L);
  LookupConn asker(relay.url(), 10s);
  auto found = asker.resolve((*endpoint)->id());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_TRUE(found->has_value());
  (*endpoint)->close();
}

// Endpoints from three addresses, two from the first, hold every place. Silent connections
// from a fourth come, many more than there are places: none of the endpoints is pushed out
// (the silent ones wait, and make room among themselves), and each endpoint goes on
// relaying. A newcomer that goes on to start its TLS handshake, and so pays for it, takes
// the place of one endpoint: the newest of the address that holds two. Then every address
// holds one, and a newcomer from yet another would only tie with them: it is refused.
TEST_F(KvrelayTest, ASilentNewcomerPushesOutNoAdmittedEndpoint) {
  start_relay({"--max-connections", "4", "--connections-per-source", "4"});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<SecretKey> keys;
  std::vector<RelayPeer> endpoints;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(SecretKey::generate());
    auto p = from(i < 2 ? 2 : 1 + i);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    ASSERT_TRUE(p->hello(keys.back()).ok());
    endpoints.push_back(std::move(*p));
  }
  constexpr int kSilent = 30;
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(tcp_connect(relay.port, "127.0.0.9"));
  // The relay has taken them all in: every one of them but the few that wait was closed
  // again to make room for a later one.
  std::vector<bool> gone(kSilent);
  ASSERT_TRUE(eventually([&] {
    size_t closed = 0;
    for (int i = 0; i < kSilent; ++i) {
      gone[size_t(i)] = gone[size_t(i)] || closed_within(silent[size_t(i)], 0ms);
      closed += gone[size_t(i)];
    }
    return closed >= kSilent - RelayPolicy::kWaiting / 4;
  }));
  // Each endpoint is still there, and relays.
  auto round = [&](const std::string& text) {
    size_t reached = 0;
    for (size_t i = 0; i < endpoints.size(); ++i) {
      if (!endpoints[i].send_to(keys[(i + 1) % keys.size()].public_key(), text)) continue;
    }
    for (auto& e : endpoints) {
      auto f = e.next();
      reached += f.ok() && f->type == FrameType::Recv && f->payload.substr(32) == text;
    }
    return reached;
  };
  EXPECT_EQ(closed_count(endpoints, 0ms), 0u);
  EXPECT_EQ(round("still here"), endpoints.size());

  auto newcomer = from(10);
  ASSERT_TRUE(newcomer.ok()) << newcomer.error().to_string();
  ASSERT_TRUE(newcomer->hello(SecretKey::generate()).ok());
  EXPECT_TRUE(closed_by_server(endpoints[1]));
  endpoints.erase(endpoints.begin() + 1);
  keys.erase(keys.begin() + 1);
  EXPECT_EQ(closed_count(endpoints, 200ms), 0u);
  auto tied = from(11);
  EXPECT_FALSE(tied.ok() && tied->hello(SecretKey::generate()).ok());
  EXPECT_EQ(closed_count(endpoints, 200ms), 0u);
  for (int fd : silent) ::close(fd);
}

// A receiver that reads slower than it is sent to. One host floods it on eight
// connections, with a key each; a sender from another address sends it as fast as it can
// too. What waits for the receiver is shared by source, not by connection: the lone
// sender's datagrams are about half of what reaches it, not a ninth.
TEST_F(KvrelayTest, OneHostsManyConnectionsHoldOneSourcesShareOfAReceiver) {
  start_relay({});
  ASSERT_FALSE(HasFatalFailure());
  const auto receiver_key = SecretKey::generate();
  auto receiver = from(2);
  ASSERT_TRUE(receiver.ok() && receiver->hello(receiver_key).ok());
  const EndpointId to = receiver_key.public_key();
  std::atomic<bool> sending{true};
  std::vector<std::thread> senders;
  auto flood = [&](int address, char mark) {
    senders.emplace_back([&, address, mark] {
      auto p = from(address);
      if (!p || !p->hello(SecretKey::generate())) return;
      std::string batch;
      while (batch.size() < 64 * 1024) batch += encode(FrameType::Send, id_bytes(to) + std::string(1200, mark));
      while (sending && p->write_raw(batch).ok()) {
      }
      ::shutdown(p->fd(), SHUT_RDWR);
    });
  };
  for (int i = 0; i < 8; ++i) flood(3, 'h');
  flood(4, 's');
  // Until what waits for the receiver is full and the relay drops; then a while in which
  // the receiver reads about 4 MB/s.
  ASSERT_TRUE(eventually([&] { return relay.counters()["dropped"] > 0; }));
  std::map<char, int> got;
  for (int n = 0; n < 3000; ++n) {
    auto f = receiver->next();
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    if (n >= 1000) ++got[f->payload.back()];
    if (n % 4 == 0) std::this_thread::sleep_for(1ms);
  }
  sending = false;
  for (auto& t : senders) t.join();
  const double lone = double(got['s']) / double(got['s'] + got['h']);
  std::cerr << "the lone sender had " << int(lone * 100) << "% of what reached the receiver\n";
  EXPECT_GT(lone, 0.35);
}

// All sources together may start only so many TLS handshakes: twelve addresses, each well
// within its own budget, connect once each, and the relay takes the first six.
TEST_F(KvrelayTest, AllSourcesTogetherStartNoMoreHandshakesThanTheRelayAllows) {
  start_relay({"--total-handshake-burst", "6", "--total-handshake-rate", "0"});
  ASSERT_FALSE(HasFatalFailure());
  int greeted = 0;
  for (int i = 0; i < 12; ++i) {
    auto p = RelayPeer::over(tcp_connect(relay.port, ("127.0.0." + std::to_string(30 + i)).c_str()), 2s);
    greeted += p.ok() && p->next().ok();
  }
  EXPECT_EQ(greeted, 6);
  EXPECT_EQ(relay.counters()["handshakes"], 6L);
}

// What waits for an endpoint's strand, relayed to it, is shared by source too: a flood
// from one address that fills it while the endpoint is busy costs a peer on another
// address nothing, and the peer's datagrams are handled once the endpoint gets to them.
TEST_F(KvrelayTest, WhatWaitsForAnEndpointIsSharedBySource) {
  start_relay({});
  ASSERT_FALSE(HasFatalFailure());
  test_support::Runtime rt;
  auto target = Endpoint::builder()
                    .relay_map({{relay.url(), std::nullopt}})
                    .bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                    .bind(rt.ex());
  ASSERT_TRUE(target.ok()) << target.error().to_string();
  auto core = (*target)->core();
  ASSERT_TRUE(core->relay_client(relay.url(), std::nullopt, false)->wait_ready(10s).ok());
  // Datagrams shaped like Initials, with the sender's mark at their end.
  std::mt19937_64 rng(3);
  auto marked = [&](char mark) {
    std::string p = test_support::stranger_packet(rng, true);
    std::fill(p.end() - 8, p.end(), mark);
    return p;
  };
  std::atomic<int> from_peer{0};
  std::promise<void> busy_until;
  std::promise<void> busy;
  asio::post(core->strand, [&] {
    core->lose_received = [&](const uint8_t* data, size_t len) {
      if (data[len - 1] == 'p') ++from_peer;
      return true;
    };
    busy.set_value();
    busy_until.get_future().wait();  // the endpoint is busy: nothing relayed is handled
  });
  busy.get_future().wait();

  auto flooder = from(2);
  ASSERT_TRUE(flooder.ok() && flooder->hello(SecretKey::generate()).ok());
  for (size_t sent = 0; sent < 2 * EndpointCore::kMaxRelayInbound; sent += 1200) {
    ASSERT_TRUE(flooder->send_to((*target)->id(), marked('f')).ok());
  }
  ASSERT_TRUE(eventually([&] { return core->relay_inbound_dropped > 0; }));
  auto peer = from(3);
  ASSERT_TRUE(peer.ok() && peer->hello(SecretKey::generate()).ok());
  constexpr int kFromPeer = 5;
  for (int i = 0; i < kFromPeer; ++i) ASSERT_TRUE(peer->send_to((*target)->id(), marked('p')).ok());
  const std::string peer_source = relay.url() + " 127.0.0.3";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(core->inbound_mu);
    return core->inbound.of(peer_source) == kFromPeer * 1200u;
  }));
  EXPECT_LE(core->relay_inbound(), EndpointCore::kMaxRelayInbound);
  busy_until.set_value();
  EXPECT_TRUE(eventually([&] { return from_peer == kFromPeer; }));
  (*target)->close();
}

}  // namespace
}  // namespace kv::p2p
