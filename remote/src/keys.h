#pragma once
// Endpoint secret keys: kept in the user's keychain once keychain storage is switched
// on, else in the named file (exactly the 32 key bytes, mode 0600). A key found in its
// file when keychain storage is on moves into the keychain unchanged.

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/error.h"
#include "p2p/src/key.h"
#include "platform/src/keychain/keychain.h"

namespace kv::remote {

inline constexpr const char* kKeyItemService = "Kelvarun device key";
inline constexpr const char* kKeyItemComment =
    "Identifies this computer to your other devices. Deleting it unpairs them.";

// What the owner is told when a damaged key was kept aside and a new one made: the
// devices that knew this computer by the old key no longer recognise it.
inline constexpr const char* kNewIdentityText = "This computer has a new identity; pair your devices again";
// The same for the key this computer dials its paired computers with, and the one that
// answers share links.
inline constexpr const char* kNewDeviceKeyText =
    "This computer has a new device key; pair again with the computers you added";
inline constexpr const char* kNewShareKeyText = "Share links made before no longer open; share the items again";

// Switches keychain storage on for the rest of the process.
void keep_keys_in_keychain();
bool keys_in_keychain();

// The one operation endpoints use: the keychain form when switched on, else the file form.
// A key file that reads but doesn't hold a key (not 32 bytes) is kept aside, never
// overwritten, and said (core/src/keep_aside.h) before a new key is made, and
// `kept_aside` (when given) names where it went; one that can't be read fails the call,
// since the key in it may still be whole.
Result<p2p::SecretKey> load_or_create_key(const std::filesystem::path& path,
                                          std::optional<std::filesystem::path>* kept_aside = nullptr);

// The file form alone.
Result<p2p::SecretKey> load_or_create_key_file(const std::filesystem::path& path,
                                               std::optional<std::filesystem::path>* kept_aside = nullptr);

// The application's default configuration folder ($XDG_CONFIG_HOME or ~/.config, then
// "Kelvarun"); an override of the configuration folder does not change it.
std::filesystem::path default_config_dir();

namespace keychain {

// The item's account name for a key path: the file name alone for a key in the default
// configuration folder, else the whole path.
std::string account(const std::filesystem::path& path);
// None when no item exists; an error when it can't be read, or is damaged (doesn't decode,
// or isn't 32 bytes).
Result<std::optional<p2p::SecretKey>> read(const std::string& account,
                                           platform::keychain::Store& store = platform::keychain::user_store());
// A damaged item is kept aside and said, as a damaged key file is, before a new key is
// made; one that can't be read fails the call and stays. `kept_aside` is set only when a
// new key was made: a damaged item beside a key file that holds the key is kept aside and
// said, and the file's key takes its place unchanged.
Result<p2p::SecretKey> load_or_create(const std::filesystem::path& path,
                                      platform::keychain::Store& store = platform::keychain::user_store(),
                                      std::optional<std::filesystem::path>* kept_aside = nullptr);

}  // namespace keychain
}  // namespace kv::remote
