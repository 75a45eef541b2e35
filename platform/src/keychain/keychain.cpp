/*
 * Keeps each keychain item as a JSON file whose name is derived from its service, account and
 * synchronizable flag, so an item is found without an index. Store's methods work out the path,
 * read or write the file through decode and encode, and turn file errors into status codes. Adding
 * relies on link to refuse an existing name, while updating replaces the file in place. Store
 * keeps only the folder's path in memory, so every call sees what is on disk.
 */
#include "platform/src/keychain/keychain.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/src/fs.h"

namespace kv::platform::keychain {
namespace {

// sodium_bin2hex also writes a closing zero, so the buffer needs one place more than the digits: 3
// bytes take 7 places, and pop_back leaves 6.
std::string hex(const unsigned char* p, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

std::string encode(const Item& item) {
  nlohmann::ordered_json j;
  j["service"] = item.service;
  j["account"] = item.account;
  j["label"] = item.label;
  j["comment"] = item.comment;
  j["synchronizable"] = item.synchronizable;
  // Hex lets the data hold any bytes, which a JSON string can't, since it must be valid UTF-8.
  j["data"] = hex(reinterpret_cast<const unsigned char*>(item.data.data()), item.data.size());
  return j.dump(2);
}

// Label and comment may be missing and then read as empty. Any other missing field, or one of the
// wrong type, makes at or get throw, and the whole item counts as undecodable.
std::optional<Item> decode(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Item item;
    item.service = j.at("service").get<std::string>();
    item.account = j.at("account").get<std::string>();
    item.label = j.value("label", "");
    item.comment = j.value("comment", "");
    item.synchronizable = j.at("synchronizable").get<bool>();
    std::string h = j.at("data").get<std::string>();
    if (h.size() % 2) return std::nullopt;
    std::string data(h.size() / 2, '\0');
    size_t len = 0;
    // No characters are set to be skipped, so a non-hex digit fails the call. The length check
    // makes sure the buffer was filled: "0aff" must give exactly 2 bytes.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(data.data()), data.size(), h.data(), h.size(), nullptr, &len,
                       nullptr) != 0 || len != data.size()) {
      return std::nullopt;
    }
    item.data = std::move(data);
    return item;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int ensure_folder(const std::filesystem::path& folder) {
  // The chmod that follows also narrows a folder that existed before with a wider mode; its result
  // isn't checked.
  if (!fs::create_dirs(folder, 0700)) return errSecIO;
  ::chmod(folder.c_str(), 0700);
  return errSecSuccess;
}

}  // namespace

std::string status_message(int status) {
  switch (status) {
    case errSecSuccess: return "No error.";
    case errSecIO: return "I/O error.";
    case errSecParam: return "One or more parameters passed to a function were not valid.";
    case errSecDuplicateItem: return "The specified item already exists in the keychain.";
    case errSecItemNotFound: return "The specified item could not be found in the keychain.";
    case errSecDecode: return "Unable to decode the provided data.";
  }
  return "OSStatus " + std::to_string(status);
}

std::filesystem::path Store::item_path(const std::string& service, const std::string& account,
                                       bool synchronizable) const {
  // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
  // the same key and share one file.
  std::string key = service + '\0' + account + '\0' + (synchronizable ? "1" : "0");
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // Half of the digest, 16 bytes, gives a name of 32 hex digits whatever characters the service
  // and account hold. Changing this derivation would orphan the files already stored.
  return folder_ / (hex(digest, 16) + ".item");
}

int Store::add(const Item& item) {
  if (int rv = ensure_folder(folder_); rv != errSecSuccess) return rv;
  auto path = item_path(item.service, item.account, item.synchronizable);
  // Written in full under a name of this call's own, then linked to its own name: link
  // fails when the item exists, so two adds can never both succeed. The private name
  // differs between threads too, or one add's copy could be replaced or removed by
  // another's before it was linked.
  static std::atomic<uint64_t> calls{0};
  std::string temp_name(".");
  temp_name += path.filename().string();
  temp_name += '.';
  temp_name += std::to_string(::getpid());
  temp_name += '-';
  temp_name += std::to_string(calls.fetch_add(1));
  temp_name += ".tmp";
  auto temp = folder_ / temp_name;
  if (!fs::write_atomic(temp, encode(item), {.mode = 0600})) return errSecIO;
  int rv = ::link(temp.c_str(), path.c_str());
  // Saved at once, because the unlink below may overwrite errno before it is looked at.
  int err = errno;
  ::unlink(temp.c_str());
  if (rv != 0) return err == EEXIST ? errSecDuplicateItem : errSecIO;
  // Syncing the folder makes the new directory entry itself last through a crash. It is a best
  // effort: the item is already added, so a failed open doesn't turn the add into an error.
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return errSecSuccess;
}

int Store::update(const std::string& service, const std::string& account, bool synchronizable,
                  const std::string& data) {
  auto path = item_path(service, account, synchronizable);
  auto text = fs::read_file(path);
  if (!text) return text.error().kind() == ErrorKind::NotFound ? errSecItemNotFound : errSecIO;
  // The stored item is decoded so that its label and comment survive; only the data changes. A
  // file that can't be decoded is left as it is.
  auto item = decode(*text);
  if (!item) return errSecDecode;
  item->data = data;
  if (!fs::write_atomic(path, encode(*item), {.mode = 0600})) return errSecIO;
  return errSecSuccess;
}

int Store::copy_data(const std::string& service, const std::string& account, bool synchronizable, std::string* data,
                     std::optional<Error>* why) const {
  auto text = fs::read_file(item_path(service, account, synchronizable));
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return errSecItemNotFound;
    if (why) *why = text.error();
    return errSecIO;
  }
  auto item = decode(*text);
  if (!item) return errSecDecode;
  // The file must name the item asked for, or its data would be handed out for another one. On
  // this and every other failure the caller's data stays untouched.
  if (item->service != service || item->account != account) return errSecItemNotFound;
  *data = std::move(item->data);
  return errSecSuccess;
}

int Store::remove(const std::string& service, const std::string& account, bool synchronizable) {
  auto path = item_path(service, account, synchronizable);
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? errSecItemNotFound : errSecIO;
  return errSecSuccess;
}

Store& user_store() {
  // The folder is chosen once, at the first call, so later changes to the environment have no
  // effect. Variables set to an empty text count as unset, and only KV_KEYCHAIN_DIR is used
  // without the added subfolders.
  static Store store([] {
    if (const char* dir = std::getenv("KV_KEYCHAIN_DIR"); dir && *dir) return std::filesystem::path(dir);
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
      base = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      base = std::filesystem::path(home) / ".local/share";
    } else {
      base = "/tmp";
    }
    return base / "Kelvarun" / "keychain";
  }());
  return store;
}

}  // namespace kv::platform::keychain
