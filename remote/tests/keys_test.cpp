/*
 * Exercises loading or creating a 32-byte secret key in two forms: a plain key file, and an item
 * in a key store that takes over a key file found at the same path. The fixture gives each test an
 * empty folder tree with a config folder and a file-backed store, and the tests plant files or
 * items there, call the loader, then look at the key, the disk and the error. The later tests also
 * check what is printed to stderr and what listeners hear when something damaged is set aside.
 * Several loops carry state from one round to the next, so the order of their cases matters.
 */
#include "remote/src/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/tests/not_a_file.h"

namespace kv::remote {
namespace KV_UNITY_ID {

namespace kc = platform::keychain;

class KeysTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time apart. Since
  // ids are reused, an earlier run may have left the same folder behind, so it is cleared first.
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("keys-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // Must match the default folder the key code derives from XDG_CONFIG_HOME, because a key
    // directly inside it gets a short account name, and the tests look items up by that name.
    config = root / "config" / "Kelvarun";
    // The store sits beside the config folder, not in it, so a test can count the store's files
    // without meeting key files.
    store = std::make_unique<kc::Store>(root / "keychain");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
  // on.
  void write(const std::filesystem::path& p, const std::string& bytes) { ASSERT_TRUE(fs::write_atomic(p, bytes)); }
  std::string key_bytes(const p2p::SecretKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes().data()), 32); }
  // Gives nullopt for every failed lookup, so an empty result doesn't tell a missing item from an
  // unreadable one.
  std::optional<std::string> item(const std::string& account) {
    std::string data;
    if (store->copy_data(kKeyItemService, account, false, &data) != kc::errSecSuccess) return std::nullopt;
    return data;
  }

  std::filesystem::path root, config;
  std::unique_ptr<kc::Store> store;
};

TEST_F(KeysTest, FileFormCreatesOnce) {
  // The parent folders don't exist yet, so the call has to create them as well as the key.
  auto path = config / "nested" / "device.key";
  auto a = load_or_create_key_file(path);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto b = load_or_create_key_file(path);
  EXPECT_EQ(a->public_key(), b->public_key());
}

// A key file of another length gives a fresh key, in either form, but only once the
// damaged file is kept aside: never overwritten, never deleted, each one kept.
TEST_F(KeysTest, AWrongLengthFileIsKeptAsideBeforeAFreshKeyIsMade) {
  struct Form {
    const char* name;
    std::function<Result<p2p::SecretKey>(const std::filesystem::path&, std::optional<std::filesystem::path>*)> load;
    bool file_holds_key;
  } forms[] = {
      {"file", [](const auto& p, auto* aside) { return load_or_create_key_file(p, aside); }, true},
      {"key store", [&](const auto& p, auto* aside) { return keychain::load_or_create(p, *store, aside); }, false},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto path = config / (std::string(form.name) + ".key");
    std::optional<p2p::SecretKey> before;
    // The order sets the names expected below: 5 bytes comes first and becomes .damaged, 0 becomes
    // .damaged-2 and 33 becomes .damaged-3, as the earlier copies are still there.
    for (size_t len : {5, 0, 33}) {
      SCOPED_TRACE(len);
      // The round before left a sound key in the store, and a stored key wins over the file.
      // Without this removal the damaged file would never be looked at.
      if (!form.file_holds_key) store->remove(kKeyItemService, path.filename().string(), false);
      write(path, std::string(len, 'x'));
      std::optional<std::filesystem::path> aside;
      auto k = form.load(path, &aside);
      ASSERT_TRUE(k.ok()) << k.error().to_string();
      if (before) {
        EXPECT_NE(k->public_key(), before->public_key());
      }
      before = *k;
      auto kept = path;
      // Appending with += extends the file name itself, where / would add a path component.
      kept += len == 5 ? ".damaged" : len == 0 ? ".damaged-2" : ".damaged-3";
      EXPECT_EQ(aside, kept);
      EXPECT_EQ(fs::read_file(kept).value_or("(none)"), std::string(len, 'x'));
      if (form.file_holds_key) {
        EXPECT_EQ(*fs::read_file(path), key_bytes(*k));
      } else {
        // In the store form the new key lives only in the item, so no key file may be left at the
        // path.
        EXPECT_EQ(item(path.filename().string()), key_bytes(*k));
        EXPECT_FALSE(std::filesystem::exists(path));
      }
      // A sound key is loaded as it is, with nothing kept aside.
      std::optional<std::filesystem::path> none;
      EXPECT_EQ(form.load(path, &none)->public_key(), k->public_key());
      EXPECT_FALSE(none);
    }
  }
}

// A key file that exists but can't be read may still hold the key the devices know:
// the call fails and nothing is moved or made.
TEST_F(KeysTest, AnUnreadableKeyFileFailsTheCallAndStaysPut) {
  auto path = config / "server.key";
  std::filesystem::create_directories(path);  // reads fail, as a file that can't be read does
  // Both forms can use the same path because a failed call leaves the folder where it was.
  for (bool keychain_form : {false, true}) {
    std::optional<std::filesystem::path> aside;
    auto k = keychain_form ? keychain::load_or_create(path, *store, &aside) : load_or_create_key_file(path, &aside);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "couldn't read server.key");
    EXPECT_FALSE(aside);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_FALSE(std::filesystem::exists(config / "server.key.damaged"));
    EXPECT_FALSE(item("server.key"));
  }
}

TEST_F(KeysTest, AccountNameIsTheFileNameOnlyInTheDefaultFolder) {
  EXPECT_EQ(keychain::account(config / "server.key"), "server.key");
  // Outside the default folder, and in its subfolders too, the full path is the account, so two
  // files named server.key don't end up sharing one item.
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
  // The file is gone by now, so the same key can only come from the store.
  auto again = keychain::load_or_create(config / "server.key", *store);
  EXPECT_EQ(again->public_key(), original.public_key());
}

TEST_F(KeysTest, StoredKeyWinsOverADifferentFile) {
  auto stored = *keychain::load_or_create(config / "share.key", *store);
  // 32 bytes is a valid key length, so the file would load if it were consulted; what is tested is
  // precedence, not damage.
  write(config / "share.key", std::string(32, 'z'));
  auto k = keychain::load_or_create(config / "share.key", *store);
  EXPECT_EQ(k->public_key(), stored.public_key());
  EXPECT_TRUE(std::filesystem::exists(config / "share.key"));  // left alone
}

// A damaged item (emptied, cut short, or holding other than a key) is kept aside, said,
// and replaced by a new key, and the owner learns which computers must pair again; one
// that can't be read fails the call and stays as it is.
TEST_F(KeysTest, ADamagedItemIsKeptAsideAndANewKeyMadeOneThatCantBeReadStays) {
  const auto item_file = store->item_path(kKeyItemService, "device.key", false);
  const auto kept = item_file.string() + ".damaged";
  // An earlier case may have left a folder at the item's path, hence remove_all. The ASSERT
  // returns from the lambda only.
  auto put = [&](const std::string& bytes) {
    std::filesystem::remove_all(item_file);
    std::filesystem::remove(kept);
    ASSERT_TRUE(fs::write_atomic(item_file, bytes));
  };
  // Makes a real item first, so that half of its encoded bytes is a true example of a write cut
  // short.
  ASSERT_TRUE(keychain::load_or_create(config / "device.key", *store).ok());
  const std::string whole = *fs::read_file(item_file);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string why;      // empty: the item can't be read, and the read says `unread`
    std::string unread;
    std::function<bool()> left;  // the item that can't be read is as it was
  };
  // The order matters: "not a key" goes through the store's update, which needs a readable item,
  // and the new key made in the "cut short" round provides one. The cases that can't be read come
  // last, since they leave no usable item behind.
  std::vector<Case> cases = {
      {"emptied", [&] { put(""); }, "it can't be decoded"},
      {"cut short", [&] { put(whole.substr(0, whole.size() / 2)); }, "it can't be decoded"},
      {"not a key", [&] { ASSERT_EQ(store->update(kKeyItemService, "device.key", false, "short"), kc::errSecSuccess); },
       "it holds 5 bytes, not the 32 of a key"},
      {"a folder",
       [&] {
         std::filesystem::remove(item_file);
         std::filesystem::create_directories(item_file);
       },
       "", "it is a folder, not a file", [&] { return std::filesystem::is_directory(item_file); }},
  };
  for (const auto& odd : kv::testing::not_plain_files()) {
    cases.push_back({odd.kind,
                     [&, odd] {
                       std::filesystem::remove_all(item_file);
                       ASSERT_TRUE(odd.put(item_file));
                     },
                     "", odd.said(item_file), [&, odd] { return odd.still_there(item_file); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the plain .damaged name, as a copy left from the last round would push this one to a
    // numbered name.
    std::filesystem::remove(kept);
    c.damage();
    // Read after the damage, so it holds the exact bytes the kept copy must have. What isn't a
    // regular file is not read; those cases check themselves through left().
    const std::string before = std::filesystem::is_regular_file(item_file) ? *fs::read_file(item_file) : "";
    std::vector<fs::SetAside> heard;
    // The listener writes to heard by reference, so heard is declared first and outlives it.
    fs::SetAsideListener menu([&](const fs::SetAside& a) { heard.push_back(a); });
    std::optional<std::filesystem::path> aside;
    ::testing::internal::CaptureStderr();
    auto k = keychain::load_or_create(config / "device.key", *store, &aside);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.why.empty()) {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().to_string(),
                "couldn't read device.key from the key store: " + item_file.string() + ": " + c.unread);
      EXPECT_TRUE(c.left());
      EXPECT_FALSE(std::filesystem::exists(kept));
      EXPECT_TRUE(heard.empty());
      continue;
    }
    ASSERT_TRUE(k.ok()) << k.error().to_string();
    EXPECT_EQ(aside, std::filesystem::path(kept));
    EXPECT_EQ(fs::read_file(kept).value_or("(not kept)"), before);
    EXPECT_EQ(item("device.key"), key_bytes(*k));
    EXPECT_EQ(said, "Kelvarun: the key store item for device.key is damaged: " + c.why + "; kept it as " + kept +
                        " and made a new one, so the computers this one paired with must be paired again\n");
    EXPECT_EQ(heard, (std::vector<fs::SetAside>{{kNewDeviceKeyText, kept}}));
    // A second load returns the same key, which shows the replacement was stored and not just
    // handed back.
    EXPECT_EQ(keychain::load_or_create(config / "device.key", *store)->public_key(), k->public_key());
  }
}

// A move into the key store cut short leaves a damaged item beside the file that still
// holds the key: it is kept aside and said, the file's key takes its place, and nothing
// is new for the owner.
TEST_F(KeysTest, ADamagedItemBesideAWholeKeyFileTakesItsKeyAndNothingIsNew) {
  const auto original = p2p::SecretKey::generate();
  write(config / "server.key", key_bytes(original));
  const auto item_file = store->item_path(kKeyItemService, "server.key", false);
  // An opening of JSON that stops before its value, so the item exists but can't be decoded.
  write(item_file, "{\"service\": ");
  std::vector<fs::SetAside> heard;
  fs::SetAsideListener menu([&](const fs::SetAside& a) { heard.push_back(a); });
  std::optional<std::filesystem::path> aside;
  ::testing::internal::CaptureStderr();
  auto k = keychain::load_or_create(config / "server.key", *store, &aside);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(k.ok()) << k.error().to_string();
  EXPECT_EQ(k->public_key(), original.public_key());
  // The damaged item is kept on disk, yet aside stays empty and no listener is called, because the
  // key itself survived and no pairing is lost. Only stderr tells of it.
  EXPECT_EQ(aside, std::nullopt);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(item("server.key"), key_bytes(original));
  EXPECT_FALSE(std::filesystem::exists(config / "server.key"));
  EXPECT_EQ(fs::read_file(item_file.string() + ".damaged").value_or("(not kept)"), "{\"service\": ");
  EXPECT_EQ(said, "Kelvarun: the key store item for server.key is damaged: it can't be decoded; kept it as " +
                      item_file.string() + ".damaged and took the key in server.key in its place\n");
}

TEST_F(KeysTest, ConcurrentCallsForOnePathShareOneKey) {
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ids[i] = keychain::load_or_create(config / "device.key", *store)->public_key().to_hex(); });
  }
  for (auto& t : threads) t.join();
  for (auto& id : ids) EXPECT_EQ(id, ids[0]);
  // One entry means the racing calls left no second item, temporary or set-aside copy in the
  // store.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "keychain"), {}), 1);
}

}  // namespace
}  // namespace kv::remote
