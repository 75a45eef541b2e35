// Many parallel and hostile clients against one relay server, from many addresses and at
// every bound at once: garbage before and after TLS, oversized frames, forged hellos,
// floods towards a receiver that never reads and towards one that does, lookups asked
// without reading, records signed by the wrong key, handshakes faster than an address may
// start them, identified strangers holding places, silent connections that would take
// them, refused connections that keep sending and never read, connections dropped mid-way.
// Meanwhile two well-behaved endpoints, each on an address of its own, keep relaying to
// each other (the receiver told where each datagram's sender connects from), and lookups
// keep being answered.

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
using test_support::id_bytes;
using test_support::RelayPeer;
using test_support::tcp_connect;

TEST(RelayStress, HostileCrowdsLeaveTheServerServingOthers) {
  const auto dir = std::filesystem::temp_directory_path() / ("relay-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test_support::make_loopback_certificate(dir);
  ASSERT_FALSE(HasFatalFailure());
  // Few places, so that the crowd is always at the bounds: each of its eight addresses may
  // hold six connections and start a handshake every 20 ms.
  const RelayLimits limits{.max_connections = 40,
                           .max_per_source = 6,
                           .send_queue_bytes = 64 * 1024,
                           .handshake_burst = 12,
                           .handshake_interval = 20ms};
  auto started = RelayServer::start("127.0.0.1:0", (dir / "cert.pem").string(), (dir / "key.pem").string(),
                                    {.publish_burst = 10'000}, system_clock(), limits);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto& server = **started;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto peer_from = [&](const std::string& address) {
    return RelayPeer::over(tcp_connect(server.port(), address.c_str()), 10s);
  };

  const auto a_key = SecretKey::generate(), b_key = SecretKey::generate(), sink_key = SecretKey::generate();
  auto a = peer_from("127.0.0.101"), b = peer_from("127.0.0.102"), sink = peer_from("127.0.0.103");
  ASSERT_TRUE(a.ok() && b.ok() && sink.ok());
  ASSERT_TRUE(a->hello(a_key).ok() && b->hello(b_key, kTellsSources).ok() && sink->hello(sink_key).ok());
  const auto big_key = SecretKey::generate();
  std::vector<SocketAddr> direct;
  for (int i = 0; i < 16; ++i) direct.emplace_back(asio::ip::make_address("2001:db8::" + std::to_string(i + 1)), 4433);
  const std::string big = LookupRecord::make(big_key, 1, system_clock().unix_seconds() + 600, url, direct).encode();
  {
    LookupConn publisher(url, 10s);
    ASSERT_TRUE(publisher.publish(big).ok());
  }

  constexpr int kThreads = 8, kRounds = 7, kKinds = 14;
  std::atomic<int> done{0};
  std::atomic<bool> relaying{true};
  std::vector<std::thread> crowd;
  for (int t = 0; t < kThreads; ++t) {
    crowd.emplace_back([&, t] {
      std::mt19937 random(t);
      const std::string from = "127.0.0." + std::to_string(2 + t);
      std::vector<RelayPeer> held;
      std::vector<int> silent;
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % kKinds) {
          case 0: {  // bytes that are not TLS, then gone
            int fd = tcp_connect(server.port(), from.c_str());
            std::string junk(1000, '\0');
            for (auto& ch : junk) ch = static_cast<char>(random());
            (void)!::write(fd, junk.data(), junk.size());
            ::close(fd);
            break;
          }
          case 1: {  // a frame of an unknown type, then one too large to be read
            auto p = peer_from(from);
            if (!p) break;
            (void)p->write_raw(std::string("\x63\0\0\0\0", 5));
            (void)p->write_raw(std::string("\x05\xff\xff\xff\xff", 5));
            while (p->next()) {
            }
            break;
          }
          case 2: {  // a hello signed by another key
            auto p = peer_from(from);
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
          case 3:    // a flood towards the endpoint that never reads, then gone mid-way
          case 4: {  // and towards the one that reads, from a fresh key each
            auto p = peer_from(from);
            if (!p || !p->hello(SecretKey::generate())) break;
            const EndpointId to = (t + round) % kKinds == 3 ? sink_key.public_key() : b_key.public_key();
            const std::string datagram(30'000, 'f');
            for (int i = 0; i < 60; ++i) (void)p->send_to(to, datagram);
            (void)p->send_to(SecretKey::generate().public_key(), "nobody");
            break;
          }
          case 5: {  // lookups: garbage, valid records and resolves on one connection
            LookupConn lookup(url, 10s);
            (void)lookup.publish(std::string(300, 'g'));
            for (int i = 0; i < 5; ++i) {
              auto key = SecretKey::generate();
              auto record = LookupRecord::make(key, 1, system_clock().unix_seconds() + 600, url, {}).encode();
              // A handshake the crowd's own address may have spent.
              auto published = lookup.publish(record);
              if (!published) continue;
              auto found = lookup.resolve(key.public_key());
              EXPECT_TRUE(found.ok() && *found == record);
            }
            break;
          }
          case 6: {  // lookups of a large record asked by the hundred without reading, then gone
            auto p = peer_from(from);
            if (!p) break;
            std::string asks;
            for (int i = 0; i < 1500; ++i) {
              asks += encode(FrameType::Resolve, id_bytes(big_key.public_key()));
            }
            (void)p->write_raw(asks);
            break;
          }
          case 7: {  // a TLS connection that says nothing and leaves
            (void)peer_from(from);
            break;
          }
          case 8: {  // records signed by a key not theirs, streamed until the relay closes
            auto p = peer_from(from);
            if (!p) break;
            auto forged = LookupRecord::make(SecretKey::generate(), 1, system_clock().unix_seconds() + 600, "", {});
            forged.id = big_key.public_key();
            std::string stream;
            for (int i = 0; i < 50; ++i) stream += encode(FrameType::Publish, forged.encode());
            (void)p->write_raw(stream);
            while (p->next()) {
            }
            break;
          }
          case 9: {  // handshakes faster than the address may start them
            for (int i = 0; i < 20; ++i) (void)peer_from(from);
            break;
          }
          case 10:    // strangers that say who they are and stay: endpoints with keys just made,
          case 11: {  // and lookup clients
            for (int i = 0; i < 4; ++i) {
              auto p = peer_from(from);
              if (!p) continue;
              if ((t + round) % kKinds == 10) {
                if (!p->hello(SecretKey::generate())) continue;
              } else if (!p->next() || !p->send(FrameType::Resolve, std::string(32, 'h')) || !p->next()) {
                continue;
              }
              held.push_back(std::move(*p));
            }
            break;
          }
          case 12: {  // silent connections that stay, more than the address may hold
            for (int i = 0; i < 10; ++i) silent.push_back(tcp_connect(server.port(), from.c_str()));
            break;
          }
          case 13: {  // refused for its records while it never reads, it keeps sending
            auto p = peer_from(from);
            if (!p || !p->hello(SecretKey::generate())) break;
            auto forged = LookupRecord::make(SecretKey::generate(), 1, system_clock().unix_seconds() + 600, "", {});
            forged.id = big_key.public_key();
            for (int i = 0; i < 200 && p->send(FrameType::Publish, forged.encode()); ++i) {
            }
            held.push_back(std::move(*p));
            break;
          }
        }
      }
      ++done;
      // The places held stay taken until the pair is done.
      while (relaying) std::this_thread::sleep_for(10ms);
      for (int fd : silent) ::close(fd);
    });
  }
  // The well-behaved pair relays throughout, on addresses of their own: nothing a stranger
  // does costs them their places or the datagrams between them.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a->send_to(b_key.public_key(), "hello " + std::to_string(i)).ok());
    for (;;) {
      auto f = b->next();
      ASSERT_TRUE(f.ok()) << i << ": " << f.error().to_string();
      ASSERT_EQ(f->type, FrameType::RecvFrom);
      auto r = parse_recv_from(f->payload);
      ASSERT_TRUE(r.ok());
      if (r->id != a_key.public_key()) continue;  // a stranger's flood
      EXPECT_EQ(r->datagram, "hello " + std::to_string(i));
      EXPECT_EQ(r->origin, source_of("127.0.0.101"));
      break;
    }
  }
  // Lookups are answered, from an address of its own.
  auto asker = peer_from("127.0.0.104");
  ASSERT_TRUE(asker.ok()) << asker.error().to_string();
  ASSERT_TRUE(asker->next().ok());
  ASSERT_TRUE(asker->send(FrameType::Resolve, id_bytes(big_key.public_key())).ok());
  auto found = asker->next();
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->payload, big);
  while (done < kThreads) std::this_thread::sleep_for(10ms);
  // Newcomers that wait until they pay for their place may be held beyond the bound.
  EXPECT_LE(server.connections(), limits.max_connections + RelayPolicy::kWaiting);
  relaying = false;
  for (auto& t : crowd) t.join();
  EXPECT_GT(server.dropped(), 0u);
  // The crowd's connections are gone once the server has read their ends.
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
