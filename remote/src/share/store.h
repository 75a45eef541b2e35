#pragma once
// The owner's shares: link shares (anyone with the link, until it expires) and people
// shares (named e-mail addresses, with requests for access), kept in "shares.json".
// The store has no lock of its own: the server calls it with its state lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "remote/src/server_api.h"

namespace kv::remote::share {

inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kMaxLifetime = 2'592'000;  // 30 days
inline constexpr size_t kMaxShares = 500;
inline constexpr size_t kMaxPeople = 100;
inline constexpr size_t kMaxWaitingRequests = 20;
inline constexpr size_t kMaxIgnoredRequests = 1000;
inline constexpr const char* kSharesFile = "shares.json";

// Texts the recipients' downloads recognise.
inline constexpr const char* kLinkOffText = "this link has expired or been turned off";
inline constexpr const char* kOtherEmailText =
    "this was shared with a different email address; sign in with that address, or ask the owner for access";
inline constexpr const char* kTooManyRequestsText =
    "the owner has too many requests for access waiting; ask them another way";

enum class ShareKind { Link, People };

struct Person {
  std::string email;
  uint64_t added = 0;
  std::optional<uint64_t> until;
  bool operator==(const Person&) const = default;
};

struct AccessRequest {
  std::string email;
  uint64_t asked = 0;
  bool ignored = false;
  bool operator==(const AccessRequest&) const = default;
};

struct Share {
  std::string id;
  std::string drive;
  std::optional<std::string> volume_id;
  std::string path;
  bool is_dir = false;
  uint64_t created = 0;
  uint64_t expires = 0;
  ShareKind kind = ShareKind::Link;
  std::vector<Person> people;
  std::vector<AccessRequest> requests;

  // The part of the path after its last "/".
  std::string name() const;
  bool operator==(const Share&) const = default;
};

struct Record {
  Share share;
  std::optional<std::string> secret_sha256;
  bool operator==(const Record&) const = default;
};

// An address as typed, with an optional end of access.
using PersonInput = std::pair<std::string, std::optional<uint64_t>>;

class Shares {
 public:
  Shares() = default;
  explicit Shares(std::filesystem::path path) : path_(std::move(path)) {}

  // Missing file: empty. Unreadable JSON: "shares.json is damaged". Prunes in memory.
  static Result<Shares> load(const std::filesystem::path& path, uint64_t now);
  // Writes the whole store atomically, mode 0600. While a save has failed the store is
  // "unsaved", and the server tries again later.
  Status save();
  bool unsaved() const { return unsaved_; }

  void prune(uint64_t now);
  std::vector<Share> list(uint64_t now) const;
  Result<std::pair<Share, std::string>> create(const DriveRoot& root, std::string_view item, std::chrono::nanoseconds lifetime,
                                               uint64_t now);
  Result<Share> create_for_people(const DriveRoot& root, std::string_view item, const std::vector<PersonInput>& people,
                                  uint64_t now);
  Result<Share> add_people(const std::string& id, const std::vector<PersonInput>& people, uint64_t now);
  Result<Share> remove_person(const std::string& id, const std::string& email);
  Status revoke(const std::string& id);
  Result<Share> ignore_request(const std::string& id, const std::string& email);
  Result<Share> check(const std::string& id, std::string_view secret, uint64_t now) const;
  Result<Share> check_person(const std::string& id, const std::string& email, uint64_t now) const;
  Result<bool> ask_for_access(const std::string& id, const std::string& email, uint64_t now);

  const std::map<std::string, Record>& records() const { return records_; }
  // For tests: a record put in place as it is.
  void insert(Record record) { records_[record.share.id] = std::move(record); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, Record> records_;
  bool unsaved_ = false;
};

// The store's text form and its reader.
std::string to_text(const std::map<std::string, Record>& records);
Result<std::map<std::string, Record>> from_text(std::string_view text);

Result<std::vector<Person>> new_people(const std::vector<PersonInput>& people, uint64_t now);
std::string sha256_hex(std::string_view text);
std::string new_id();
// 32 random bytes as unpadded base32 (52 characters).
std::string new_secret();
// The item's real path on the drive as text, and whether it is a folder.
Result<std::pair<std::string, bool>> pin_item(const std::filesystem::path& root, std::string_view item);
// Whether two texts are equal, looked at over their whole length whatever they hold.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace kv::remote::share
