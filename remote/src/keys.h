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

// Switches keychain storage on for the rest of the process.
void keep_keys_in_keychain();
bool keys_in_keychain();

// The one operation endpoints use: the keychain form when switched on, else the file form.
Result<p2p::SecretKey> load_or_create_key(const std::filesystem::path& path);

// The file form alone.
Result<p2p::SecretKey> load_or_create_key_file(const std::filesystem::path& path);

// The application's default configuration folder ($XDG_CONFIG_HOME or ~/.config, then
// "Kelvarun"); an override of the configuration folder does not change it.
std::filesystem::path default_config_dir();

namespace keychain {

// The item's account name for a key path: the file name alone for a key in the default
// configuration folder, else the whole path.
std::string account(const std::filesystem::path& path);
// None when no item exists; an error when it can't be read or isn't 32 bytes.
Result<std::optional<p2p::SecretKey>> read(const std::string& account,
                                           platform::keychain::Store& store = platform::keychain::user_store());
Result<p2p::SecretKey> load_or_create(const std::filesystem::path& path,
                                      platform::keychain::Store& store = platform::keychain::user_store());

}  // namespace keychain
}  // namespace kv::remote
