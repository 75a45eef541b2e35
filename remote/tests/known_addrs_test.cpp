// Remembered peer addresses: the file's limits, the order of entries and when it is written.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "remote/src/known_addrs.h"

namespace kv::remote {
namespace KV_UNITY_ID {

p2p::EndpointAddr peer_with(size_t relays, size_t ips) {
  p2p::EndpointAddr a{p2p::SecretKey::generate().public_key(), {}, {}};
  for (size_t i = 0; i < relays; ++i) a.relay_urls.insert("https://relay" + std::to_string(i) + ".example/");
  for (size_t i = 0; i < ips; ++i) a.direct.insert(*p2p::parse_socket_addr("10.0.0." + std::to_string(i + 1) + ":9"));
  return a;
}

TEST(KnownAddrs, TheFileKeepsAtMostTwoRelaysEightAddressesAndThirtyTwoPeers) {
  kv::testing::TempDir tmp;
  const auto path = tmp / "known-addresses.json";
  ASSERT_TRUE(known_addrs::save_file(path, {peer_with(5, 12)}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);  // no temporary left
  auto read = known_addrs::read_file(path);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].relay_urls.size(), 2u);
  EXPECT_EQ(read[0].direct.size(), 8u);
  EXPECT_EQ(*read[0].direct.begin(), *p2p::parse_socket_addr("10.0.0.1:9"));

  std::ofstream(path) << "garbled";
  KnownAddrs known(path, known_addrs::read_file(path));
  EXPECT_TRUE(known.entries().empty());
  std::vector<p2p::EndpointAddr> peers;
  for (int i = 0; i < 33; ++i) {
    peers.push_back(peer_with(0, 1));
    known.change(peers.back(), true);
  }
  auto entries = known.entries();
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries.front().id, peers[1].id);  // the oldest went
  // Storing a peer again moves it to the end; the same set for the last one writes nothing.
  known.change(peers[5], true);
  EXPECT_EQ(known.entries().back().id, peers[5].id);
  auto inode = [&] {
    struct stat s {};
    ::stat(path.c_str(), &s);
    return s.st_ino;
  };
  const auto before = inode();
  known.change(peers[5], true);
  EXPECT_EQ(inode(), before);  // every save renames a new file into place
  // Without "may add", a peer not in the list stays out.
  std::ofstream(path) << "[]";
  known.change(peer_with(0, 1), false);
  EXPECT_TRUE(known.entries().empty());
}

TEST(KnownAddrs, HintsAddRememberedAddressesAndForgetDropsThem) {
  kv::testing::TempDir tmp;
  const auto path = tmp / "known-addresses.json";
  KnownAddrs known(path, {});
  auto remembered = peer_with(0, 2);
  remembered.relay_urls.insert("http://plain.example/");  // never dialled
  known.change(remembered, true);
  p2p::EndpointAddr bare{remembered.id, {}, {}};
  auto hinted = known.hint(bare);
  EXPECT_EQ(hinted.direct, remembered.direct);
  EXPECT_TRUE(hinted.relay_urls.empty());
  auto other = peer_with(0, 1);
  EXPECT_EQ(known.hint(other), other);
  known.forget(remembered.id);
  EXPECT_EQ(known.forget_count(), 1u);
  EXPECT_EQ(known.hint(bare), bare);
  EXPECT_EQ(*fs::read_file(path), "[]");
}

}  // namespace
}  // namespace kv::remote
