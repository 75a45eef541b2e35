// Strangers against an endpoint through its home relay, each side a process of its own:
// kvrelay, the endpoint (kvtool p2p serve) and the peers that dial it (kvtool p2p dial),
// with strangers from loopback addresses of their own. The relay says where each relayed
// datagram's sender connects from, and the endpoint shares out its handshakes and what
// waits for it by that source; peers it trusts have places of their own.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/json.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/relay_proto.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/key_flood.h"
#include "p2p/tests/kvrelay_process.h"
#include "p2p/tests/relay_peer.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::KeyFlood;
using test_support::RelayPeer;
using test_support::tcp_connect;

constexpr const char* kAlpn = "test/echo/1";

// Raises this process's open-file limit as far as it may go (what it starts inherits it),
// and says how many it may then open.
size_t raise_file_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur == RLIM_INFINITY ? SIZE_MAX : size_t(files.rlim_cur);
}

// kvrelay, and an endpoint homed on it in a process of its own.
class RelayedStrangers : public ::testing::Test {
 protected:
  void TearDown() override {
    server.reset();
    relay.stop();
  }
  void start(const std::vector<std::string>& relay_options, const std::vector<std::string>& serve_options = {}) {
    ASSERT_TRUE(relay.start(std::string(KV_BINARY_DIR) + "/p2p/kvrelay", certs.path(), relay_options));
    std::vector<std::string> args = {"p2p",    "serve",     "--key",  (dir / "server.key").string(),
                                     "--alpn", kAlpn,       "--relay", relay.url(),
                                     "--bind", "127.0.0.1:0"};
    args.insert(args.end(), serve_options.begin(), serve_options.end());
    server = std::make_unique<kv::testing::ToolProcess>(kvtool, args, dir / "serve.err");
    ASSERT_EQ(server->failure(), "");
    auto a = addr_from_json_text(server->line(60s));
    ASSERT_TRUE(a.ok()) << fs::read_file(dir / "serve.err").value_or("");
    addr = *a;
    ASSERT_TRUE(test_support::eventually([&] { return relay.counters()["endpoints"] >= 1; }, 20s));
  }
  // The endpoint's counters, as it prints them when asked; "began:ID" for each watched peer.
  std::map<std::string, long> counters() {
    server->signal(SIGUSR1);
    auto j = nlohmann::json::parse(server->line(10s), nullptr, false);
    std::map<std::string, long> got;
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (v.is_number()) got[k] = v.get<long>();
        if (v.is_object()) {
          for (auto& [id, n] : v.items()) got[k + ":" + id] = n.get<long>();
        }
      }
    }
    return got;
  }
  // The id of a key kvtool makes in `file`, as it makes an endpoint's.
  std::string key_id(const std::filesystem::path& file) {
    auto made = process::run({.program = kvtool, .args = {"p2p", "id", "--key", file.string()}, .time_limit = 60s});
    if (!made.ok() || !made->success()) return "";
    return made->out.substr(0, made->out.find('\n'));
  }
  struct Dialled {
    bool ok = false;
    std::string out;
    long ms = 0;  // from the dial's start to the connection made, as the dialler timed it
  };
  // A dial through the relay only, from a process of its own: the connection and an echo.
  Dialled dial(const std::vector<std::string>& extra = {}) {
    const std::string relayed = kv::json::compact(addr_to_json(EndpointAddr{addr.id, {relay.url()}, {}}));
    std::vector<std::string> args = {"p2p", "dial", relayed, "--alpn", kAlpn};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = process::run({.program = kvtool, .args = args, .time_limit = 90s});
    Dialled d;
    if (!run.ok()) {
      d.out = run.error().to_string();
      return d;
    }
    d.out = run->out;
    auto j = nlohmann::json::parse(run->out, nullptr, false);
    d.ok = run->success() && j.is_object() && j.value("ok", false) && j.contains("connect_ms");
    if (d.ok) d.ms = j["connect_ms"].get<long>();
    return d;
  }

  kv::testing::TempDir dir;
  test_support::CertificateDir certs{"relayed-strangers"};
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  test_support::KvrelayProcess relay;
  std::unique_ptr<kv::testing::ToolProcess> server;
  EndpointAddr addr;
};

// One address opens relay connections with a thousand keys it just made, and each dials
// the endpoint through the relay again and again. A paired device and peers the endpoint
// has never seen dial it through the same relay meanwhile, from an address of their own:
// each connects, and at its first try: the endpoint took its first Initial for a
// handshake and never had to take another.
TEST_F(RelayedStrangers, APairedDeviceAndANewPeerDialInWhileOneAddressFloodsWithFreshKeys) {
  constexpr size_t kKeys = 1000;
  constexpr int kRounds = 3;
  if (raise_file_limit() < 2 * kKeys + 256) GTEST_SKIP() << "too few open files allowed here";
  // The device's key, and a new peer's for each round.
  const std::filesystem::path paired_key = dir / "paired.key";
  const std::string paired_id = key_id(paired_key);
  ASSERT_FALSE(paired_id.empty());
  std::vector<std::filesystem::path> stranger_keys;
  std::vector<std::string> stranger_ids;
  std::string watched = paired_id;
  for (int round = 0; round < kRounds; ++round) {
    stranger_keys.push_back(dir / ("stranger" + std::to_string(round) + ".key"));
    stranger_ids.push_back(key_id(stranger_keys.back()));
    ASSERT_FALSE(stranger_ids.back().empty());
    watched += "," + stranger_ids.back();
  }

  // The relay lets the one address in as fast as it likes: what is tried here is the
  // endpoint, which must hold up whatever its relay lets through.
  start({"--handshake-burst", std::to_string(kKeys), "--handshake-interval", "1"},
        {"--trust", paired_id, "--watch", watched});
  ASSERT_FALSE(HasFatalFailure());
  test_support::Runtime rt;
  const auto initials = test_support::real_initials(kKeys, relay.url(), kAlpn, rt.ex());
  ASSERT_EQ(initials.size(), kKeys);

  KeyFlood flood(relay.port, "127.0.0.2", addr.id, initials, 500ms);
  ASSERT_EQ(flood.admitted(), kKeys);
  // The flood has spent what it may start, again and again, and every stranger has been
  // answered with a Retry and follows it (or, where the endpoint sends Retries only to
  // those that could pay, the flood has been refused three times over).
  std::map<std::string, long> c;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        c = counters();
        const long refused = c["handshakes_refused"];
        return refused >= long(kKeys) && (flood.retried() >= kKeys || refused >= long(3 * kKeys));
      },
      60s))
      << c["handshakes_refused"] << " refused, " << c["connections_made"] << " connections, " << c["relayed_dropped"]
      << " relayed dropped; relay: " << relay.counters()["frames"] << " frames, " << relay.counters()["dropped"]
      << " dropped";

  // Each dial connects: one refused throughout fails at its handshake time-out (10 s), as
  // nearly all did when strangers' keys could take every place. And each is let in at its
  // first Initial: one refused (or pushed out) sends its Initial again a second or more
  // later, and begins a handshake again. The new peers' address holds no place, so none
  // of them is asked to prove it first either. How long the dials took is only shown.
  for (int round = 0; round < kRounds; ++round) {
    const auto device = dial({"--key", paired_key.string()});
    EXPECT_TRUE(device.ok) << "the paired device, round " << round << ": " << device.out;
    const auto stranger = dial({"--key", stranger_keys[round].string()});
    EXPECT_TRUE(stranger.ok) << "a new peer, round " << round << ": " << stranger.out;
    std::cerr << "beside " << kKeys << " fresh keys from one address: the paired device dialled in " << device.ms
              << " ms, a new peer in " << stranger.ms << " ms\n";
  }
  c = counters();
  EXPECT_EQ(c["began:" + paired_id], kRounds) << "handshakes the paired device began in " << kRounds << " dials";
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(c["began:" + stranger_ids[round]], 1) << "handshakes the new peer of round " << round << " began";
  }
  std::cerr << "the endpoint refused " << c["handshakes_refused"] << " handshakes, replaced " << c["handshakes_replaced"]
            << ", made " << c["connections_made"] << " connections, sent " << c["handshakes_retried"]
            << " Retries (" << flood.retried() << " followed), dropped " << c["relayed_dropped"]
            << " relayed datagrams\n";
}

// Initials that open with the keys their destination id gives but begin no client hello
// (PING and PADDING), sent straight at the endpoint from sixteen addresses and through the
// relay with keys just made: none sets up a connection or gets an answer, and a real dial
// still connects.
TEST_F(RelayedStrangers, InitialsWithoutAClientHelloSetUpNoConnection) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kSources = 16, kRelayed = 4, kEach = 50;
  std::mt19937_64 rng(9);
  const SocketAddr to = *addr.direct.begin();
  std::vector<int> socks;
  for (int i = 0; i < kSources; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, ("127.0.5." + std::to_string(i + 1)).c_str(), &at.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socks.push_back(fd);
  }
  const sockaddr_in dest = test_support::loopback_port(to.port());
  for (int n = 0; n < kEach; ++n) {
    for (int fd : socks) {
      const auto p = test_support::sealed_initial(rng, std::string(1, '\x01'));  // PING
      ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    }
  }
  std::vector<RelayPeer> relayed;
  for (int i = 0; i < kRelayed; ++i) {
    auto p = RelayPeer::over(tcp_connect(relay.port, ("127.0.5." + std::to_string(100 + i)).c_str()), 20s);
    ASSERT_TRUE(p.ok() && p->hello(SecretKey::generate()).ok());
    for (int n = 0; n < kEach; ++n) {
      ASSERT_TRUE(p->send_to(addr.id, test_support::sealed_initial(rng, std::string(1, '\x01'))).ok());
    }
    relayed.push_back(std::move(*p));
  }
  const long sent = (kSources + kRelayed) * kEach;
  std::map<std::string, long> c;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        c = counters();
        return c["initials_without_hello"] + c["connections_made"] >= sent;
      },
      60s))
      << c["initials_without_hello"] << " without a hello, " << c["connections_made"] << " connections";
  EXPECT_EQ(c["connections_made"], 0);
  EXPECT_EQ(c["initials_without_hello"], sent);
  for (int fd : socks) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "an answer to an Initial without a hello";
    ::close(fd);
  }
  const auto d = dial();
  EXPECT_TRUE(d.ok) << d.out;
  EXPECT_EQ(counters()["connections_made"], 1);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
