// Many parallel and hostile clients against one relay server: garbage before and after
// TLS, oversized frames, forged hellos, floods towards a receiver that never reads,
// lookups with garbage and valid records, connections dropped mid-way. Meanwhile two
// well-behaved endpoints keep relaying to each other and lookups keep being answered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/relay_peer.h"
#include "p2p/tests/test_certificate.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using namespace relay_proto;
using test_support::RelayPeer;

TEST(RelayStress, HostileCrowdsLeaveTheServerServingOthers) {
  const auto dir = std::filesystem::temp_directory_path() / ("relay-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test_support::make_loopback_certificate(dir);
  ASSERT_FALSE(HasFatalFailure());
  auto started = RelayServer::start("127.0.0.1:0", (dir / "cert.pem").string(), (dir / "key.pem").string(),
                                    {.publish_burst = 10'000}, system_clock(), {.send_queue_bytes = 64 * 1024});
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto& server = **started;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  const auto a_key = SecretKey::generate(), b_key = SecretKey::generate(), sink_key = SecretKey::generate();
  auto a = RelayPeer::connect(url, 30s), b = RelayPeer::connect(url, 30s), sink = RelayPeer::connect(url, 30s);
  ASSERT_TRUE(a.ok() && b.ok() && sink.ok());
  ASSERT_TRUE(a->hello(a_key).ok() && b->hello(b_key).ok() && sink->hello(sink_key).ok());

  constexpr int kThreads = 8, kRounds = 6;
  std::atomic<int> done{0};
  std::vector<std::thread> crowd;
  for (int t = 0; t < kThreads; ++t) {
    crowd.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 7) {
          case 0: {  // bytes that are not TLS, then gone
            int fd = test_support::tcp_connect(server.port());
            std::string junk(1000, '\0');
            for (auto& ch : junk) ch = static_cast<char>(random());
            (void)!::write(fd, junk.data(), junk.size());
            ::close(fd);
            break;
          }
          case 1: {  // a frame of an unknown type, then one too large to be read
            auto p = RelayPeer::connect(url, 5s);
            if (!p) break;
            (void)p->write_raw(std::string("\x63\0\0\0\0", 5));
            (void)p->write_raw(std::string("\x05\xff\xff\xff\xff", 5));
            while (p->next()) {
            }
            break;
          }
          case 2: {  // a hello signed by another key
            auto p = RelayPeer::connect(url, 5s);
            if (!p) break;
            auto challenge = p->next();
            if (!challenge) break;
            auto hello = make_hello(SecretKey::generate(), challenge->payload, "");
            std::memcpy(hello.data(), a_key.public_key().bytes().data(), 32);
            (void)p->send(FrameType::Hello, hello);
            while (p->next()) {
            }
            break;
          }
          case 3: {  // a flood towards the endpoint that never reads, then gone mid-way
            auto p = RelayPeer::connect(url, 5s);
            if (!p || !p->hello(SecretKey::generate())) break;
            const std::string big(30'000, 'f');
            for (int i = 0; i < 60; ++i) (void)p->send_to(sink_key.public_key(), big);
            (void)p->send_to(SecretKey::generate().public_key(), "nobody");
            break;
          }
          case 4: {  // lookups: garbage, valid records and resolves on one connection
            LookupConn lookup(url, 10s);
            (void)lookup.publish(std::string(300, 'g'));
            for (int i = 0; i < 5; ++i) {
              auto key = SecretKey::generate();
              auto record = LookupRecord::make(key, 1, system_clock().unix_seconds() + 600, url, {}).encode();
              EXPECT_TRUE(lookup.publish(record).ok());
              auto found = lookup.resolve(key.public_key());
              EXPECT_TRUE(found.ok() && *found == record);
            }
            break;
          }
          case 5: {  // requests asked without reading an answer, then gone
            auto p = RelayPeer::connect(url, 5s);
            if (!p) break;
            for (int i = 0; i < 500; ++i) (void)p->send(FrameType::Resolve, std::string(32, 'r'));
            break;
          }
          case 6: {  // a TLS connection that says nothing and leaves
            (void)RelayPeer::connect(url, 5s);
            break;
          }
        }
      }
      ++done;
    });
  }
  // The well-behaved pair relays throughout.
  int received = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a->send_to(b_key.public_key(), "hello " + std::to_string(i)).ok());
    auto f = b->next();
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(f->payload.substr(32), "hello " + std::to_string(i));
    ++received;
  }
  for (auto& t : crowd) t.join();
  EXPECT_EQ(done, kThreads);
  EXPECT_EQ(received, 50);
  EXPECT_GT(server.dropped(), 0u);
  // The crowd's endpoints are gone once the server has read their ends.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       server.clients() != 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.clients(), 3u);
  server.stop();
  started->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::p2p
