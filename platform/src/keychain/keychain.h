#pragma once
// A per-user store of generic-password items in place of the macOS Keychain: a 0700
// folder with one 0600 file per item, answering with the Security framework's status
// codes so that callers can tell "not found" and "duplicate" from other failures.

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/error.h"

namespace kv::platform::keychain {

constexpr int errSecSuccess = 0;
constexpr int errSecIO = -36;
constexpr int errSecParam = -50;
constexpr int errSecDuplicateItem = -25299;
constexpr int errSecItemNotFound = -25300;
constexpr int errSecDecode = -26275;

// The Security framework's message for a status code.
std::string status_message(int status);

struct Item {
  std::string service;
  std::string account;
  std::string label;
  std::string comment;
  bool synchronizable = false;
  std::string data;
};

class Store {
 public:
  // The store kept in `folder` (created 0700 on first write).
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Adds an item; errSecDuplicateItem when one with the same service, account and
  // synchronizable value exists. The add is atomic: a racing add sees the duplicate.
  int add(const Item& item);
  // Replaces the data of an existing item.
  int update(const std::string& service, const std::string& account, bool synchronizable, const std::string& data);
  // Reads the data of an item into `data`. When its file can't be read (errSecIO), `why`
  // (when given) is told what the file system said, or what stands in the file's place.
  int copy_data(const std::string& service, const std::string& account, bool synchronizable, std::string* data,
                std::optional<Error>* why = nullptr) const;
  int remove(const std::string& service, const std::string& account, bool synchronizable);

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds an item, for keeping a damaged one aside.
  std::filesystem::path item_path(const std::string& service, const std::string& account, bool synchronizable) const;

 private:
  std::filesystem::path folder_;
};

// The user's store: $KV_KEYCHAIN_DIR when set, else $XDG_DATA_HOME (default
// ~/.local/share) joined with "Kelvarun/keychain".
Store& user_store();

}  // namespace kv::platform::keychain
