#include "remote/src/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/src/fs.h"

namespace kv::remote {
namespace KV_UNITY_ID {

namespace kc = platform::keychain;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("keys-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    config = root / "config" / "Kelvarun";
    store = std::make_unique<kc::Store>(root / "keychain");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  void write(const std::filesystem::path& p, const std::string& bytes) { ASSERT_TRUE(fs::write_atomic(p, bytes)); }
  std::string key_bytes(const p2p::SecretKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes().data()), 32); }
  std::optional<std::string> item(const std::string& account) {
    std::string data;
    if (store->copy_data(kKeyItemService, account, false, &data) != kc::errSecSuccess) return std::nullopt;
    return data;
  }

  std::filesystem::path root, config;
  std::unique_ptr<kc::Store> store;
};

TEST_F(KeysTest, FileFormCreatesOnceAndReplacesWrongLengths) {
  auto path = config / "nested" / "device.key";
  auto a = load_or_create_key_file(path);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto b = load_or_create_key_file(path);
  EXPECT_EQ(a->public_key(), b->public_key());
  for (size_t len : {31, 33}) {
    write(path, std::string(len, 'x'));
    auto c = load_or_create_key_file(path);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c->public_key(), a->public_key());
    EXPECT_EQ(*fs::read_file(path), key_bytes(*c));  // overwritten with the fresh key
  }
}

TEST_F(KeysTest, AccountNameIsTheFileNameOnlyInTheDefaultFolder) {
  EXPECT_EQ(keychain::account(config / "server.key"), "server.key");
  EXPECT_EQ(keychain::account(root / "elsewhere" / "server.key"), (root / "elsewhere" / "server.key").string());
  EXPECT_EQ(keychain::account(config / "sub" / "server.key"), (config / "sub" / "server.key").string());
}

TEST_F(KeysTest, KeyFileMovesIntoTheKeychainUnchanged) {
  auto original = p2p::SecretKey::generate();
  write(config / "server.key", key_bytes(original));
  auto k = keychain::load_or_create(config / "server.key", *store);
  ASSERT_TRUE(k.ok()) << k.error().to_string();
  EXPECT_EQ(k->public_key(), original.public_key());
  EXPECT_EQ(item("server.key"), key_bytes(original));
  EXPECT_FALSE(std::filesystem::exists(config / "server.key"));
  auto again = keychain::load_or_create(config / "server.key", *store);
  EXPECT_EQ(again->public_key(), original.public_key());
}

TEST_F(KeysTest, StoredKeyWinsOverADifferentFile) {
  auto stored = *keychain::load_or_create(config / "share.key", *store);
  write(config / "share.key", std::string(32, 'z'));
  auto k = keychain::load_or_create(config / "share.key", *store);
  EXPECT_EQ(k->public_key(), stored.public_key());
  EXPECT_TRUE(std::filesystem::exists(config / "share.key"));  // left alone
}

TEST_F(KeysTest, WrongLengthFileGivesAFreshKeyAndIsDeleted) {
  for (size_t len : {31, 33}) {
    auto path = config / ("k" + std::to_string(len) + ".key");
    write(path, std::string(len, 'x'));
    auto k = keychain::load_or_create(path, *store);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(item(path.filename().string()), key_bytes(*k));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(KeysTest, DamagedItemFailsEveryCallAndIsNeverOverwritten) {
  ASSERT_EQ(store->add(kc::Item{kKeyItemService, "server.key", "", "", false, "short"}), kc::errSecSuccess);
  for (int i = 0; i < 2; ++i) {
    auto k = keychain::load_or_create(config / "server.key", *store);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().to_string(), "the key store item for server.key is damaged");
  }
  EXPECT_EQ(item("server.key"), "short");
}

TEST_F(KeysTest, ConcurrentCallsForOnePathShareOneKey) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ids[i] = keychain::load_or_create(config / "device.key", *store)->public_key().to_hex(); });
  }
  for (auto& t : threads) t.join();
  for (auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "keychain"), {}), 1);
}

}  // namespace
}  // namespace kv::remote
