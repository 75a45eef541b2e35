/*
 * These tests run the file-backed Store on a temporary folder and compare the status codes it
 * returns with those of the Security framework. The fixture gives each test an empty place, and
 * each test opens its store on a subfolder that doesn't exist yet. Beyond the codes they look at
 * the folder itself: permissions, number of files, and what a damaged file or several adding
 * threads lead to.
 */
#include "platform/src/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace kv::platform::keychain {
namespace KV_UNITY_ID {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test programs running at the same time apart. Clearing the folder first
    // removes what an earlier run with the same pid may have left; it isn't created here, so the
    // store has to make the whole path.
    dir = std::filesystem::temp_directory_path() / ("keychain-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  // The mask drops the file type and the special bits, leaving the permissions to compare with
  // values such as 0600.
  return st.st_mode & 0777;
}

TEST_F(KeychainTest, StatusCodesOfEachOperation) {
  Store store(dir / "keys");
  // The length is given because the data starts with a NUL byte; without it the string would end
  // there and be empty.
  Item item{"svc", "server.key", "label", "comment", false, std::string("\0\1\2", 3)};
  std::string data;
  EXPECT_EQ(store.copy_data("svc", "server.key", false, &data), errSecItemNotFound);
  EXPECT_EQ(store.update("svc", "server.key", false, "x"), errSecItemNotFound);
  EXPECT_EQ(store.remove("svc", "server.key", false), errSecItemNotFound);
  EXPECT_EQ(store.add(item), errSecSuccess);
  EXPECT_EQ(store.add(item), errSecDuplicateItem);
  EXPECT_EQ(store.copy_data("svc", "server.key", false, &data), errSecSuccess);
  EXPECT_EQ(data, std::string("\0\1\2", 3));
  // The synchronizable attribute is part of an item's identity.
  EXPECT_EQ(store.copy_data("svc", "server.key", true, &data), errSecItemNotFound);
  EXPECT_EQ(store.copy_data("svc", "other", false, &data), errSecItemNotFound);
  // The new value has the same length as the old one, so the check below compares contents and not
  // just size.
  EXPECT_EQ(store.update("svc", "server.key", false, "new"), errSecSuccess);
  EXPECT_EQ(store.copy_data("svc", "server.key", false, &data), errSecSuccess);
  EXPECT_EQ(data, "new");
  EXPECT_EQ(store.remove("svc", "server.key", false), errSecSuccess);
  EXPECT_EQ(store.copy_data("svc", "server.key", false, &data), errSecItemNotFound);
}

TEST_F(KeychainTest, FolderIsPrivateAndEachItemIsOnePrivateFile) {
  Store store(dir / "keys");
  ASSERT_EQ(store.add(Item{"svc", "a", "", "", false, "1"}), errSecSuccess);
  ASSERT_EQ(store.add(Item{"svc", "b", "", "", false, "2"}), errSecSuccess);
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  int files = 0;
  // Every entry in the folder is counted, so a lock or temporary file left behind by add would
  // fail the test as well.
  for (auto& e : std::filesystem::directory_iterator(dir / "keys")) {
    ++files;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  EXPECT_EQ(files, 2);
}

TEST_F(KeychainTest, DamagedItemIsReportedNotReplaced) {
  Store store(dir / "keys");
  ASSERT_EQ(store.add(Item{"svc", "a", "", "", false, "1"}), errSecSuccess);
  for (auto& e : std::filesystem::directory_iterator(dir / "keys")) {
    // The file is overwritten under its own name, so the store still finds the item but can't read
    // what is in it.
    FILE* f = std::fopen(e.path().c_str(), "w");
    std::fputs("{garbled", f);
    std::fclose(f);
  }
  std::string data;
  EXPECT_EQ(store.copy_data("svc", "a", false, &data), errSecDecode);
  // A damaged item still occupies its identity: add refuses it as a duplicate, and what is left of
  // the file isn't overwritten.
  EXPECT_EQ(store.add(Item{"svc", "a", "", "", false, "1"}), errSecDuplicateItem);
}

TEST_F(KeychainTest, ConcurrentAddsYieldOneItem) {
  Store store(dir / "keys");
  std::atomic<int> added{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the threads run; the rest is captured
    // by reference and outlives them thanks to the joins.
    threads.emplace_back([&, i] {
      int rv = store.add(Item{"svc", "same", "", "", false, std::to_string(i)});
      (rv == errSecSuccess ? added : duplicates)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(duplicates, 7);
}

TEST(KeychainStatus, MessagesOfTheSecurityFramework) {
  EXPECT_EQ(status_message(errSecItemNotFound), "The specified item could not be found in the keychain.");
  EXPECT_EQ(status_message(errSecDuplicateItem), "The specified item already exists in the keychain.");
  // A code without a text of its own is shown by number.
  EXPECT_EQ(status_message(-12345), "OSStatus -12345");
}

}  // namespace
}  // namespace kv::platform::keychain
