#include "remote/src/keys.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/src/format.h"
#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/src/unicode.h"

namespace kv::remote {
namespace {

std::atomic<bool> g_keys_in_keychain{false};
std::mutex g_one_at_a_time;

// What a key file holds: a key, nothing (no file), or a damaged file (any other length).
struct KeyFile {
  std::optional<std::array<uint8_t, 32>> key;
  std::optional<size_t> damaged_size;
};

Result<KeyFile> read_key_file(const std::filesystem::path& path) {
  KV_TRY(auto bytes, fs::read_state_bytes(path));
  if (!bytes) return KeyFile{};
  if (bytes->size() != 32) return KeyFile{.damaged_size = bytes->size()};
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), bytes->data(), 32);
  return KeyFile{.key = key};
}

// What follows a key made anew, and what the owner has to redo, by the key's file.
struct Consequence {
  const char* then;
  const char* lost;
};
Consequence consequence_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "server.key") return {"made a new one, so paired devices must pair again", kNewIdentityText};
  if (name == "share.key") return {"made a new one, so share links made before no longer open", kNewShareKeyText};
  if (name == "device.key") {
    return {"made a new one, so the computers this one paired with must be paired again", kNewDeviceKeyText};
  }
  return {"made a new one", ""};
}

// A damaged key file goes out of the way, and is said, before anything else is written
// in its place: the owner may still put it back by hand.
Status keep_damaged_aside(const std::filesystem::path& path, const KeyFile& file,
                          std::optional<std::filesystem::path>* kept_aside) {
  if (!file.damaged_size) return ok();
  const Error why("it holds " + format::counted(*file.damaged_size, "byte", "bytes") + ", not the 32 of a key",
                  ErrorKind::InvalidData);
  const auto [then, lost] = consequence_of(path);
  KV_TRY(auto aside, kv::fs::set_aside_damaged(path, why, lost, then));
  if (kept_aside) *kept_aside = aside;
  return ok();
}

Status delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  return ok();
}

}  // namespace

void keep_keys_in_keychain() { g_keys_in_keychain.store(true); }
bool keys_in_keychain() { return g_keys_in_keychain.load(); }

std::filesystem::path default_config_dir() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  }
  return base / "Kelvarun";
}

Result<p2p::SecretKey> load_or_create_key(const std::filesystem::path& path,
                                          std::optional<std::filesystem::path>* kept_aside) {
  if (keys_in_keychain()) return keychain::load_or_create(path, platform::keychain::user_store(), kept_aside);
  return load_or_create_key_file(path, kept_aside);
}

Result<p2p::SecretKey> load_or_create_key_file(const std::filesystem::path& path,
                                               std::optional<std::filesystem::path>* kept_aside) {
  KV_TRY(KeyFile file, read_key_file(path));
  if (file.key) return p2p::SecretKey::from_bytes(*file.key);
  KV_CHECK(keep_damaged_aside(path, file, kept_aside));
  auto key = p2p::SecretKey::generate();
  // Written under a temporary name and renamed, so a torn write never leaves a short
  // file; never over a file that appeared meanwhile, which may hold a key in use.
  std::string_view bytes(reinterpret_cast<const char*>(key.bytes().data()), 32);
  if (auto st = fs::write_atomic(path, bytes,
                                 {.mode = 0600, .create_parents = true, .parent_mode = 0777, .no_replace = true});
      !st) {
    return st.error();
  }
  return key;
}

namespace keychain {

std::string account(const std::filesystem::path& path) {
  if (path.has_filename() && path.has_parent_path()) {
    auto parent = path.parent_path();
    auto def = default_config_dir();
    // Compared by components, not raw text.
    if (std::equal(parent.begin(), parent.end(), def.begin(), def.end())) {
      return unicode::from_utf8_lossy(path.filename().string());
    }
  }
  return path.string();
}

namespace {

// What the key store holds for an account: nothing, a key, or a damaged item (one that
// doesn't decode, or whose data isn't the 32 bytes of a key).
struct StoredKey {
  std::optional<p2p::SecretKey> key;
  std::optional<Error> damaged;
};

Result<StoredKey> read_item(const std::string& account, platform::keychain::Store& store) {
  std::string data;
  std::optional<Error> why;
  int status = store.copy_data(kKeyItemService, account, false, &data, &why);
  if (status == platform::keychain::errSecItemNotFound) return StoredKey{};
  if (status == platform::keychain::errSecDecode) {
    return StoredKey{.damaged = Error("it can't be decoded", ErrorKind::InvalidData)};
  }
  if (status != platform::keychain::errSecSuccess) {
    // Named by its file, with what stands there, when the file system said why.
    const Error cause = why ? why->context(store.item_path(kKeyItemService, account, false).string())
                            : Error(platform::keychain::status_message(status));
    return cause.context("couldn't read " + account + " from the key store");
  }
  if (data.size() != 32) {
    return StoredKey{.damaged = Error("it holds " + format::counted(data.size(), "byte", "bytes") +
                                          ", not the 32 of a key",
                                      ErrorKind::InvalidData)};
  }
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), data.data(), 32);
  return StoredKey{.key = p2p::SecretKey::from_bytes(key)};
}

}  // namespace

Result<std::optional<p2p::SecretKey>> read(const std::string& account, platform::keychain::Store& store) {
  KV_TRY(StoredKey stored, read_item(account, store));
  if (stored.damaged) return Error("the key store item for " + account + " is damaged", ErrorKind::InvalidData);
  return stored.key;
}

Result<p2p::SecretKey> load_or_create(const std::filesystem::path& path, platform::keychain::Store& store,
                                      std::optional<std::filesystem::path>* kept_aside) {
  std::lock_guard lock(g_one_at_a_time);
  const std::string acct = account(path);
  KV_TRY(StoredKey stored, read_item(acct, store));
  if (stored.key) {
    auto file = read_key_file(path);
    if (file && file->key == stored.key->bytes()) KV_CHECK(delete_file(path));
    return *stored.key;
  }
  KV_TRY(KeyFile file, read_key_file(path));
  // A damaged item goes out of the way as a damaged key file does, and is said: the
  // owner learns which computers must pair again, and may still put it back by hand.
  if (stored.damaged) {
    const auto [then, lost] = consequence_of(path);
    // A key found in its file takes the item's place: nothing changes for the owner.
    const std::string instead = "took the key in " + path.filename().string() + " in its place";
    KV_TRY(auto aside, kv::fs::set_aside_damaged(store.item_path(kKeyItemService, acct, false), *stored.damaged,
                                                 file.key ? "" : lost, file.key ? instead : then, {},
                                                 "the key store item for " + acct));
    // Only a key made anew is a new identity.
    if (kept_aside && !file.key) *kept_aside = aside;
  }
  KV_CHECK(keep_damaged_aside(path, file, kept_aside));
  auto key = file.key ? p2p::SecretKey::from_bytes(*file.key) : p2p::SecretKey::generate();
  platform::keychain::Item item;
  item.service = kKeyItemService;
  item.account = acct;
  item.label = kKeyItemService;
  item.comment = kKeyItemComment;
  item.synchronizable = false;
  item.data.assign(reinterpret_cast<const char*>(key.bytes().data()), 32);
  int status = store.add(item);
  if (status == platform::keychain::errSecDuplicateItem) status = store.update(kKeyItemService, acct, false, item.data);
  if (status != platform::keychain::errSecSuccess) {
    return Error("couldn't save " + acct + " in the key store: " + platform::keychain::status_message(status));
  }
  KV_TRY(auto back, read(acct, store));
  if (!back || back->bytes() != key.bytes()) return Error("the key store didn't keep " + acct);
  if (file.key) KV_CHECK(delete_file(path));
  return key;
}

}  // namespace keychain
}  // namespace kv::remote
